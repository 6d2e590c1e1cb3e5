/*
 * Tests the bridge request helpers against a fake bridge. They cover percent-encoded URL building,
 * bridge_json_call turning each HTTP answer into parsed JSON or one error text,
 * bridge_call_status_body and bridge_get_with_session. They also cover the refresh path a 401
 * triggers: the stored refresh token is posted and the request is repeated once, and request
 * counts check that nothing is retried twice. The fixture writes a session for the fake bridge and
 * can route one plain-text status and body to /e, turning it into the resulting error text.
 */
#include "bridge/bridge_requests.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/session_refresh.hpp"
#include "support/bridge_env.hpp"

namespace nb = novra::bridge;
using json = nlohmann::json;
using novra::test::FakeReply;
using novra::test::http_agent_entry;

namespace {

class BridgeRequestsTest : public novra::test::BridgeEnvTest {
 protected:
  std::string url(const std::string& path) { return bridge.base_url() + path; }
  void signed_in(const std::string& token = "s1") { write_session(session_on(bridge.base_url(), token)); }
  // Returns "ok" on success and the error text otherwise, so each status and body pair maps to one
  // comparable string.
  std::string call_error(int status, std::string body) {
    bridge.route("GET", "/e", {.status = status, .body = std::move(body), .content_type = "text/plain"});
    auto r = nb::bridge_json_call("GET", url("/e"), std::nullopt, false);
    return r ? "ok" : r.error();
  }
};

// Only letters, digits and !'()*-._~ stay as they are. Every other byte becomes %XX in uppercase
// hex, including '/' and each byte of a multi-byte UTF-8 character, so "я" gives two escapes.
TEST(PercentEncoding, KeepsTheUnreservedAndEncodesEveryOtherByte) {
  EXPECT_EQ(nb::percent_encode_segment("aZ9!'()*-._~"), "aZ9!'()*-._~");
  EXPECT_EQ(nb::percent_encode_segment("a b/c+d"), "a%20b%2Fc%2Bd");
  EXPECT_EQ(nb::percent_encode_segment("я"), "%D1%8F");
  // Trailing slashes on the base collapse to one, and an empty topic adds no query.
  EXPECT_EQ(nb::bridge_agent_subpath_url("https://b//", "a 1", "history", ""), "https://b/api/agents/a%201/history");
  EXPECT_EQ(nb::bridge_agent_subpath_url("https://b", "a", "history", "t 1"), "https://b/api/agents/a/history?topic=t%201");
}

TEST_F(BridgeRequestsTest, JsonCallSendsTokenAndDeviceAndReadsTheAnswer) {
  signed_in();
  bridge.route("POST", "/api/x", {.body = R"({"v":1})"});
  auto r = nb::bridge_json_call("POST", url("/api/x"), json{{"a", 1}}, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["v"], 1);
  auto seen = bridge.requests("POST", "/api/x").at(0);
  EXPECT_EQ(seen.header("authorization"), "Bearer s1");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_FALSE(seen.header("x-device-token").empty());
  EXPECT_EQ(seen.body, R"({"a":1})");
}

// A 204 or a whitespace-only 200 counts as success, while a non-JSON 200 gets a fixed prefix. A
// JSON error field is trimmed and used alone, and an empty 403 has its own text. A long body is
// cut to its first 200 characters. A 451 gives CONSENT_REQUIRED: followed by the trimmed body, and
// a plain-text 429 is quoted whole.
TEST_F(BridgeRequestsTest, AnswersBecomeOneTextEach) {
  signed_in();
  std::string long_body(1000, 'x');
  EXPECT_EQ(call_error(204, ""), "ok");
  EXPECT_EQ(call_error(200, "  \n "), "ok");
  EXPECT_TRUE(call_error(200, "<html>").starts_with("Мост вернул не-JSON: "));
  EXPECT_EQ(call_error(403, R"({"error":"  нельзя  "})"), "нельзя");
  EXPECT_EQ(call_error(403, ""), "Недоступно для этого подключения");
  EXPECT_EQ(call_error(500, long_body), "Мост вернул ошибку (HTTP 500): " + std::string(200, 'x'));
  EXPECT_EQ(call_error(451, R"( {"doc":"x"} )"), R"(CONSENT_REQUIRED:{"doc":"x"})");
  EXPECT_EQ(call_error(502, R"({"error":"занят"})"), "занят");
  EXPECT_EQ(call_error(429, "Слишком часто"), "Мост вернул ошибку (HTTP 429): Слишком часто");
}

// Unlike bridge_json_call, a 502 with an HTML body is still a success value: the status plus an
// empty object in place of the unparseable body.
TEST_F(BridgeRequestsTest, StatusBodyHandsEveryStatusToTheWindow) {
  signed_in();
  bridge.route("GET", "/auth/me", {.status = 502, .body = "<html>", .content_type = "text/html"});
  auto r = nb::bridge_call_status_body("GET", url("/auth/me"), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"status", 502}, {"body", json::object()}}));
}

// The refresh body carries only refreshToken r-old and no Authorization header. The original GET
// is sent twice, first with the old token and then with the new one.
TEST_F(BridgeRequestsTest, ExpiredSessionIsRefreshedOnceAndTheRequestRepeatedOnce) {
  signed_in("old");
  bridge.handle("GET", "/api/x", [](const novra::test::RecordedRequest& r) {
    return r.header("authorization") == "Bearer new" ? FakeReply{.body = R"({"ok":1})"} : FakeReply{.status = 401};
  });
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"new","expiresAt":"2030-01-01T00:00:00Z"})"});
  auto r = nb::bridge_json_call("GET", url("/api/x"), std::nullopt, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(bridge.count("GET", "/api/x"), 2u);
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(json::parse(bridge.requests("POST", "/auth/refresh")[0].body), (json{{"refreshToken", "r-old"}}));
  EXPECT_EQ(bridge.requests("POST", "/auth/refresh")[0].header("authorization"), "");
}

// When the bridge keeps answering 401, each call refreshes once and repeats once before giving the
// expired-session text. Three calls therefore make six GETs and three refreshes, with no loop.
TEST_F(BridgeRequestsTest, A401StormRefreshesExactlyOncePerRequest) {
  signed_in("s1");
  bridge.route("GET", "/api/x", {.status = 401, .body = R"({"error":"expired"})"});
  int n = 0;
  bridge.handle("POST", "/auth/refresh", [&n](const novra::test::RecordedRequest&) {
    return FakeReply{.body = json{{"sessionToken", "s" + std::to_string(++n + 1)}}.dump()};
  });
  for (int i = 0; i < 3; ++i) {
    auto r = nb::bridge_json_call("GET", url("/api/x"), std::nullopt, false);
    EXPECT_EQ(r.error(), "Сессия истекла — войдите снова");
  }
  EXPECT_EQ(bridge.count("GET", "/api/x"), 6u);
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 3u);
}

// The error field of a 404 becomes the error text; a 401 whose refresh also fails gives the
// expired-session text.
TEST_F(BridgeRequestsTest, GetWithSessionMapsFailures) {
  signed_in("old");
  bridge.route("GET", "/h", {.status = 404, .body = R"({"error":"нет"})"});
  EXPECT_EQ(nb::bridge_get_with_session(url("/h"), 5).error(), "нет");
  bridge.route("GET", "/h401", {.status = 401});
  bridge.route("POST", "/auth/refresh", {.status = 401});
  EXPECT_EQ(nb::bridge_get_with_session(url("/h401"), 5).error(), "Сессия истекла — войдите снова");
}

// Nothing listens on localhost port 1, so the connection fails and the text names the full URL
// followed by the transport failure wording.
TEST_F(BridgeRequestsTest, TransportFailureOffAnEntranceGetsTheGenericText) {
  write_session(session_on("http://127.0.0.1:1", "s1"));
  auto r = nb::bridge_json_call("GET", "http://127.0.0.1:1/api/x", std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Не удалось подключиться к http://127.0.0.1:1/api/x: узел недоступен — связи нет (connection failed) "
            "[в подключении отказано]");
}

}  // namespace

namespace {

// With an expected session, a refreshed token is used only while the stored session belongs to
// that account. A matching login repeats the request and gets 200. With the login changed to
// someone-else the refresh is not applied, and the original 401 comes back as a status.
TEST_F(BridgeRequestsTest, WithAnExpectedSessionTheRepeatNeedsTheSameAccount) {
  signed_in("old");
  bridge.handle("GET", "/office", [](const novra::test::RecordedRequest& r) {
    return r.header("authorization") == "Bearer new" ? FakeReply{.body = "{}"} : FakeReply{.status = 401};
  });
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"new"})"});
  auto expected = nb::load_bridge_session_full().value();
  auto same = nb::bridge_send_with_session("GET", url("/office"), std::nullopt, false, "old", expected);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);

  signed_in("old2");
  expected.login = "someone-else";
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"new"})"});
  auto other = nb::bridge_send_with_session("GET", url("/office"), std::nullopt, false, "old2", expected);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401) << "a refresh for another account is not used";
}

}  // namespace
