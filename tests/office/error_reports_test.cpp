// The window's crash reports on their two roads, and the session token in
// the reports address that must never surface in a text or a log line.
#include <gtest/gtest.h>

#include "office/error_reports.hpp"
#include "office_env.hpp"
#include "shell/device_id.hpp"

namespace novra::test {
namespace {

using nlohmann::json;

json reports(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"kind", "crash"}, {"message", "m" + std::to_string(i)}});
  return list;
}

class ErrorReports : public OfficeEnv {
 protected:
  void link_session() {
    json s = session_on(bridge.base_url(), "link-token");
    s["link"] = true;
    write_session(s);
  }
  std::string device() { return novra::device_id().value(); }
};

TEST_F(ErrorReports, ALinkSessionSendsBatchesOfTwentyWithoutCredentials) {
  link_session();
  bridge.route("POST", "/app-errors", {.body = ""});
  json list = reports(45);
  list[0]["deviceId"] = "window-id";
  list[1]["loginType"] = "other";
  list[2] = "not an object";
  EXPECT_EQ(ok("bridge_send_error_reports", {{"reports", list}}), json({{"ok", true}}));
  auto sent = bridge.requests("POST", "/app-errors");
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : sent) {
    sizes.push_back(json::parse(r.body)["reports"].size());
    EXPECT_EQ(r.header("authorization"), "");
    EXPECT_EQ(r.header("x-device-token"), "");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
  json first = json::parse(sent[0].body)["reports"];
  EXPECT_EQ(first[0], json({{"deviceId", "window-id"}, {"kind", "crash"}, {"loginType", "novra"}, {"message", "m0"}}));
  EXPECT_EQ(first[1]["loginType"], "novra");
  EXPECT_EQ(first[1]["deviceId"], device());
  EXPECT_EQ(first[2], "not an object");

  // Nothing to send: no request at all.
  bridge.clear_requests();
  EXPECT_EQ(ok("bridge_send_error_reports", {{"reports", json::array()}}), json({{"ok", true}}));
  EXPECT_EQ(ok("bridge_send_error_reports", {{"reports", {{"a", 1}}}}), json({{"ok", true}}));
  EXPECT_TRUE(bridge.requests().empty());

  // A refused batch ends the delivery; the ones before stay delivered.
  bridge.script("POST", "/app-errors", {{.body = ""}, {.status = 500, .body = R"({"error":"переполнено"})"}});
  EXPECT_EQ(err("bridge_send_error_reports", {{"reports", reports(45)}}), "переполнено");
  EXPECT_EQ(bridge.count("POST", "/app-errors"), 2u);
}

TEST_F(ErrorReports, OtherSessionsPutTheTokenIntoThePath) {
  signed_in("a/b+c");
  // The fake sees the path decoded; the target shows what was sent.
  bridge.route("POST", "/app/a/b+c/reports", {.body = "{}"});
  EXPECT_EQ(ok("bridge_send_error_reports", {{"reports", json::array()}}), json({{"ok", true}}));
  auto sent = bridge.requests().at(0);
  EXPECT_EQ(sent.target, "/app/a%2Fb%2Bc/reports");
  EXPECT_EQ(sent.body, R"({"reports":[]})");
  EXPECT_EQ(sent.header("authorization"), "");
  EXPECT_EQ(sent.header("x-device-token"), device());
  // null goes as it came.
  bridge.clear_requests();
  ok("bridge_send_error_reports", {{"reports", nullptr}});
  EXPECT_EQ(bridge.requests().at(0).body, R"({"reports":null})");
}

TEST_F(ErrorReports, A401IsRefreshedOnceAndTheNewTokenGoesIntoThePath) {
  signed_in("s1");
  bridge.route("POST", "/app/s1/reports", {.status = 401});
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"s2"})"});
  bridge.route("POST", "/app/s2/reports", {.status = 401});
  EXPECT_EQ(err("bridge_send_error_reports", {{"reports", reports(1)}}), "Сессия истекла — войдите снова");
  EXPECT_EQ(bridge.count("POST", "/app/s2/reports"), 1u);
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 1u);
  bridge.route("POST", "/app/s2/reports", {.status = 204, .body = ""});
  bridge.route("POST", "/app/s3/reports", {.body = ""});
  signed_in("s3");
  EXPECT_EQ(ok("bridge_send_error_reports", {{"reports", reports(1)}}), json({{"ok", true}}));
  // A failed refresh ends with its own text.
  signed_in("s4");
  bridge.route("POST", "/app/s4/reports", {.status = 401});
  bridge.route("POST", "/auth/refresh", {.status = 401});
  EXPECT_EQ(err("bridge_send_error_reports", {{"reports", reports(1)}}), "Сессия истекла — войдите снова");
}

TEST_F(ErrorReports, TheTokenNeverReachesAnErrorTextOrTheLog) {
  const std::string token = "SECRET-token-7";
  write_session(session_on("http://127.0.0.1:1", token));
  std::string text = err("bridge_send_error_reports", {{"reports", reports(1)}});
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("Не удалось подключиться к http://127.0.0.1:1: ")) << text;
  // Refusals whose body repeats the address are the bridge's words, but the
  // address we asked never appears on our side.
  signed_in(token);
  bridge.route("POST", "/app/" + token + "/reports", {.status = 502, .body = ""});
  text = err("bridge_send_error_reports", {{"reports", reports(1)}});
  EXPECT_EQ(text, "Мост вернул ошибку (HTTP 502): ");
  EXPECT_EQ(log_text().find(token), std::string::npos);
}

TEST(HttpErrorText, AddressesAreCutOutOfDescriptions) {
  EXPECT_EQ(http::without_urls("Failed to open https://b.example/app/SECRET/reports (gone)"),
            "Failed to open <url> (gone)");
  EXPECT_EQ(http::without_urls("a http://x/1 b \"HTTPS://y/2\" c"), "a <url> b \"<url>\" c");
  EXPECT_EQ(http::without_urls("no address here"), "no address here");
  EXPECT_EQ(http::without_urls("://bare"), "<url>");
}

TEST(HttpErrorText, AddressesAreStrippedFromTransportErrors) {
  // An address the client cannot even parse: libcurl names the URL in its
  // complaint.
  http::Client client;
  http::Request r;
  r.url = "http://127.0.0.1:99999/app/SECRET/reports";
  auto out = client.send(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message.find("SECRET"), std::string::npos) << out.error().message;
  EXPECT_EQ(out.error().detail.find("SECRET"), std::string::npos) << out.error().detail;
}

}  // namespace
}  // namespace novra::test
