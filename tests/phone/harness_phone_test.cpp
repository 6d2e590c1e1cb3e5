// Phone access as a user sets it up: the window's commands through the
// command harness (the real dispatcher and start-up), a phone that scans the
// QR code (zbarimg) and talks to the server the harness runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "files/base64.hpp"
#include "phone_fixture.hpp"
// The harness driver of the harness_cli tests, compiled here once more.
#include "harness_cli/harness_process.cpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;

class HarnessPhone : public ::testing::Test {
 protected:
  HarnessPhone() { ::setenv("NOVRA_TEST_PHONE_ADDRESS", kPhoneHost, 1); }
  ~HarnessPhone() override { ::unsetenv("NOVRA_TEST_PHONE_ADDRESS"); }

  Reply request(const std::string& method, const std::string& url, std::optional<std::string> body = {},
                const std::string& token = "") {
    http::Request r{.method = method, .url = url, .body = std::move(body)};
    r.timeout = 20s;
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    static const http::Client client;
    auto out = client.send(r);
    if (!out) return {0, out.error().message};
    return {out->status, out->body};
  }
  // What a phone's camera reads from the QR code of the window's answer.
  json scan(const std::string& png_base64) {
    auto png = files::base64_decode(png_base64);
    EXPECT_TRUE(png);
    write_file(home.path() / "qr.png", png ? *png : "");
    auto out = process::run({.program = "zbarimg", .args = {"--raw", "-q", (home.path() / "qr.png").string()}}, 30s);
    EXPECT_TRUE(out && out->exit_code == 0);
    return json::parse(out ? out->out : "", nullptr, false);
  }

  TempHome home;
};

TEST_F(HarnessPhone, ThePhoneScreensOfTheWindowWorkEndToEnd) {
  std::uint16_t port = free_port(kPhoneHost);
  write_file(home.data_dir() / "agents.json",
             R"([{"id":"m1","name":"Демо","role":"","model":"","status":"","avatarInitial":"","color":"","connector":{"kind":"mock"}}])");
  HarnessProcess harness;
  json config = harness.call("get_config")["ok"];
  config["apiEnabled"] = true;
  config["apiPort"] = port;
  ASSERT_TRUE(harness.call("set_config", {{"config", config}})["ok"].is_null());

  // Pairing by QR code.
  json qr = harness.call("create_pairing_qr")["ok"];
  ASSERT_TRUE(qr.is_object()) << qr;
  json payload = scan(qr["qrPngBase64"]);
  ASSERT_TRUE(payload.is_object());
  std::string endpoint = "http://127.0.0.2:" + std::to_string(port);
  EXPECT_EQ(payload["endpoint"], endpoint);
  EXPECT_EQ(payload["token"], qr["token"]);
  EXPECT_EQ(payload["v"], 1);
  Reply paired = request("POST", endpoint + "/api/pair", json{{"token", payload["token"]}, {"deviceName", "Pixel"}}.dump());
  ASSERT_EQ(paired.status, 200) << paired.body;
  std::string by_qr = paired.value()["deviceToken"];
  Reply agents = request("GET", endpoint + "/api/agents", {}, by_qr);
  EXPECT_EQ(agents.status, 200);
  EXPECT_EQ(agents.body, R"([{"connectorKind":"mock","id":"m1","model":"","name":"Демо","role":"","status":""}])");
  EXPECT_TRUE(harness.call("revoke_pairing", {{"token", qr["token"]}})["ok"].is_null());
  EXPECT_EQ(harness.call("revoke_pairing", {{"token", "nope"}})["err"], "Pairing-токен не найден");

  // A local user, created without a password, signs in from the phone.
  json user = harness.call("local_users_add", {{"login", " anna "}, {"password", nullptr}})["ok"];
  ASSERT_TRUE(user.is_object()) << user;
  EXPECT_EQ(user["login"], "anna");
  EXPECT_EQ(user["password"].get<std::string>().size(), 14u);
  EXPECT_EQ(harness.call("local_users_add", {{"login", "ANNA"}, {"password", "12345678"}})["err"], "Такой логин уже есть");
  json users = harness.call("local_users_list")["ok"];
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].size(), 2u);  // login and createdTs only
  Reply login = request("POST", endpoint + "/api/login", json{{"login", "anna"}, {"password", user["password"]}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  std::string by_login = login.value()["deviceToken"];

  // The devices as the window lists them; a revoked one is refused at once.
  json devices = harness.call("list_paired_devices")["ok"];
  ASSERT_EQ(devices.size(), 2u) << devices;
  EXPECT_EQ(devices[0]["name"], "Pixel");
  EXPECT_EQ(devices[1]["name"], "anna (логин)");
  EXPECT_FALSE(devices[0].contains("deviceToken"));
  EXPECT_TRUE(harness.call("revoke_device", {{"deviceId", devices[0]["deviceId"]}})["ok"].is_null());
  EXPECT_EQ(harness.call("revoke_device", {{"deviceId", "dev-0"}})["err"], "Устройство не найдено");
  EXPECT_EQ(request("GET", endpoint + "/api/agents", {}, by_qr).error(), "Недействительный или отозванный токен");
  EXPECT_EQ(request("GET", endpoint + "/api/agents", {}, by_login).status, 200);
  EXPECT_TRUE(harness.call("local_users_remove", {{"login", "anna"}})["ok"].is_null());
  EXPECT_EQ(harness.call("local_users_remove", {{"login", "anna"}})["err"], "Учётка не найдена");

  // Switching the API off frees the port; the saved settings start it again
  // at the next start of the program.
  config["apiEnabled"] = false;
  ASSERT_TRUE(harness.call("set_config", {{"config", config}})["ok"].is_null());
  EXPECT_EQ(request("GET", endpoint + "/api/agents").status, 0);
  auto answered = [&] {
    Reply r;
    for (int i = 0; i < 500 && r.status != 200; ++i) {
      r = request("GET", endpoint + "/api/agents", {}, by_login);
      if (r.status != 200) std::this_thread::sleep_for(20ms);
    }
    return r.status == 200;
  };
  config["apiEnabled"] = true;
  ASSERT_TRUE(harness.call("set_config", {{"config", config}})["ok"].is_null());
  EXPECT_TRUE(answered());
  harness.close_stdin();
  EXPECT_EQ(harness.wait_exit(20s), 0);
  HarnessProcess again;
  EXPECT_TRUE(answered());
  auto log = log_lines(home, "[api] API-сервер слушает 127.0.0.2:" + std::to_string(port));
  EXPECT_EQ(log.size(), 3u);
}

}  // namespace
}  // namespace novra::test
