// The administration and office commands through the harness, as a script
// or a reviewer drives them: a signed-in session on a loopback bridge, the
// real core, the answers on standard output.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "harness_process.hpp"
#include "support/fake_bridge.hpp"
#include "support/host_rig.hpp"
#include "support/temp_home.hpp"

using nlohmann::json;
using novra::test::FakeBridge;
using novra::test::HarnessProcess;

class HarnessOffice : public novra::test::TempHomeTest {};

// Three routes on the fake bridge: the mail list, the brand and the error-report post;
// bridge_rentals has no route, so its request gets the fake's not-found answer.
TEST_F(HarnessOffice, OfficeAndAccountCommandsReachTheBridge) {
  FakeBridge bridge;
  bridge.route("GET", "/api/office/mail", {.body = R"({"mail":[{"id":"m1"}]})"});
  bridge.route("GET", "/api/brand", {.body = R"({"name":"Ромашка","logoBase64":"QUJD","logoMime":"image/svg+xml"})"});
  bridge.route("POST", "/app/s1/reports", {.status = 204, .body = ""});
  // A signed-in session that points the harness at the fake bridge; the session token s1 also
  // shows up in the report path /app/s1/reports.
  novra::test::write_file(home.data_dir() / "session.json",
                          json{{"bridgeUrl", bridge.base_url()}, {"sessionToken", "s1"}, {"login", "anna"}}.dump(2));
  HarnessProcess h;
  // The query string is passed through, and the route still matches on the path alone; a
  // successful call wraps the decoded body and the HTTP status under "ok".
  EXPECT_EQ(h.call("office_call", {{"method", "GET"}, {"path", "/api/office/mail?limit=20"}}),
            json({{"ok", {{"body", {{"mail", {{{"id", "m1"}}}}}}, {"status", 200}}}}));
  EXPECT_EQ(h.call("office_call", {{"method", "GET"}, {"path", "/api/office/mail/.."}}),
            json({{"err", "Офис: такого запроса нет в белом списке"}}));
  // The brand answer carries a logo with an image/svg+xml mime, yet the harness returns an empty
  // logo and only the name.
  EXPECT_EQ(h.call("bridge_brand_get"), json({{"ok", {{"logo", ""}, {"name", "Ромашка"}}}}));
  // A 204 with an empty body is reported as {"ok": true} inside the usual "ok" wrapper.
  EXPECT_EQ(h.call("bridge_send_error_reports", {{"reports", json::array({{{"kind", "crash"}}})}}),
            json({{"ok", {{"ok", true}}}}));
  // The bridge's not-found answer for rentals comes back as an error with the SHOWCASE_OFF prefix
  // and the reason.
  EXPECT_EQ(h.call("bridge_rentals"), json({{"err", "SHOWCASE_OFF:not found"}}));
  // Closing stdin ends the command loop, and the harness must exit with code 0.
  h.close_stdin();
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_EQ(bridge.count("GET", "/api/office/mail"), 1u);
  // The reports array is forwarded inside a {"reports": ...} object, exactly as it was given.
  EXPECT_EQ(json::parse(bridge.requests("POST", "/app/s1/reports").at(0).body),
            json({{"reports", {{{"kind", "crash"}}}}}));
}

// With nobody signed in and host mode running, the office is this
// computer's own bridge: the window's office calls go there with the owner
// key, and a local agent's turn gets a turn key from it, revoked after.
class HarnessOwnOffice : public novra::test::TempHomeTest {
 protected:
  // The environment is process-wide, so the constructor sets it and the destructor undoes it. The
  // test bin directory goes first on PATH, so the harness picks up executables from there before
  // any installed ones.
  HarnessOwnOffice() {
    ::setenv("NOVRA_TEST_HOST_PASS_MS", "300", 1);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(NOVRA_TEST_BIN_DIR) + ":" + old_path_).c_str(), 1);
  }
  // Restores PATH and drops the pass-interval variable, so later tests in the same process see the
  // original environment.
  ~HarnessOwnOffice() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("NOVRA_TEST_HOST_PASS_MS");
  }
  // What the own bridge was asked, in order.
  std::vector<json> asked() const {
    // Reads host/requests.jsonl as one JSON object per line and skips blank lines. A missing file
    // makes the stream fail at once, which gives an empty vector.
    std::vector<json> out;
    std::ifstream in(home.data_dir() / "host" / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  template <class F>
  bool eventually(F&& f) {
    // Polls up to 300 times, 100 ms apart, which is roughly 30 s plus the time f itself takes;
    // returns false if f never succeeds.
    for (int i = 0; i < 300; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  novra::test::HostRig rig{home.path() / "res"};
  std::string old_path_;
};

TEST_F(HarnessOwnOffice, OfficeCallsAndTurnKeysUseTheOwnBridge) {
  auto cfg = home.path() / "cfg";
  std::filesystem::create_directories(cfg);
  // The agent's config directory gets a scenario file with a single result line and exit code 0.
  json line = {{"type", "result"}, {"is_error", false}, {"session_id", "S1"}, {"result", "готово"}};
  novra::test::write_file(cfg / "scenario.json",
                          json{{"steps", json::array({{{"line", line.dump()}}})}, {"exit_code", 0}}.dump());
  json agent = {{"id", "ag"}, {"name", "Агент"}, {"role", ""}, {"model", "sonnet"}, {"status", ""},
                {"avatarInitial", "А"}, {"color", ""}, {"connector", {{"kind", "local"}, {"configDir", cfg.string()}}}};
  // The local agent "ag" points at that config directory; nobody is signed in, because no
  // session.json is written.
  novra::test::write_file(home.data_dir() / "agents.json", json::array({agent}).dump(2));

  HarnessProcess h;
  ASSERT_TRUE(eventually([&] { return h.call("host_status")["ok"]["bridgeRunning"] == true; }));
  // Trailing newlines and spaces are trimmed so the key can be compared with the Bearer header the
  // own bridge recorded.
  std::string owner_key = novra::test::read_file(home.data_dir() / "host" / "owner.key");
  while (!owner_key.empty() && (owner_key.back() == '\n' || owner_key.back() == ' ')) owner_key.pop_back();

  // Until its bridge has answered a health check, the office is "starting".
  json answer;
  // Every error returned while polling must be exactly the "starting" message; any other error
  // fails the test, but polling goes on.
  ASSERT_TRUE(eventually([&] {
    answer = h.call("office_call", {{"method", "GET"}, {"path", "/api/office/summary"}});
    if (!answer.contains("err")) return true;
    EXPECT_EQ(answer["err"], "Офис на этом компьютере ещё запускается. Подождите несколько секунд и попробуйте снова");
    return false;
  }));
  // An HTTP 404 from the own bridge is not an error to the caller: it arrives as "ok" with status
  // 404 and an empty object body.
  EXPECT_EQ(answer, json({{"ok", {{"body", json::object()}, {"status", 404}}}}));
  auto office = asked().at(0);
  EXPECT_EQ(office["url"], "/api/office/summary");
  EXPECT_EQ(office["authorization"], "Bearer " + owner_key);

  auto sent = h.call("send_message", {{"agentId", "ag"}, {"text", "привет"}});
  ASSERT_TRUE(sent.contains("ok")) << sent;
  json call = json::parse(novra::test::read_file(cfg / "fake-claude-calls.jsonl"));
  EXPECT_EQ(call["env"]["NOVRA_TURN_TOKEN"], "stand-in-turn-key");
  EXPECT_TRUE(call["env"]["NOVRA_BRIDGE_URL"].get<std::string>().starts_with("http://127.0.0.1:"));
  // The revoke can be recorded after send_message returns, so the test waits until three requests
  // are logged: office call, issue, revoke.
  ASSERT_TRUE(eventually([&] { return asked().size() >= 3; }));
  auto issued = asked().at(1), revoked = asked().at(2);
  EXPECT_EQ(issued["method"], "POST");
  // The turn key is requested for agent "ag" with a lifetime of 10800 s, which is 3 hours.
  EXPECT_EQ(json::parse(issued["body"].get<std::string>()), json({{"agentId", "ag"}, {"ttlSec", 10800}}));
  EXPECT_EQ(issued["authorization"], "Bearer " + owner_key);
  EXPECT_EQ(revoked["method"], "DELETE");
  EXPECT_EQ(revoked["url"], "/local/turn-token/self");
  // The revoke is authorized with the turn key itself, not the owner key, and names "self" in the
  // path.
  EXPECT_EQ(revoked["authorization"], "Bearer stand-in-turn-key");
  h.close_stdin();
  // A longer exit wait than the default, since host mode has a bridge to stop.
  EXPECT_EQ(h.wait_exit(std::chrono::seconds(30)), 0);
}
