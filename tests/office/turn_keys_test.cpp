// Turn keys as the application wires them: host mode's hook names the own
// bridge (a fake on loopback with an owner key), the turn code reaches it
// through the bridge's one door to it, and the fake `claude` records what
// reached the agent.
#include <gtest/gtest.h>

#include <mutex>

#include "../turns/turn_fixture.hpp"
#include "bridge/neighbours.hpp"
#include "http/client.hpp"
#include "support/fake_bridge.hpp"
#include "turns/chat_commands.hpp"
#include "turns/claude_cli.hpp"
#include "turns/turn_keys.hpp"

namespace novra::test {
namespace {

using bridge::OwnerAccessKind;

// Fixture for the host-mode road. It installs a host-owner-access hook that reads `kind` and
// `base` from the shared state on every call, so a test can switch the kind or move the bridge,
// even while a turn runs, and the next lookup sees it. The fake bridge answers revocation with 204
// unless a test overrides that route.
class OfficeTurnKeys : public TurnTest {
 protected:
  OfficeTurnKeys() {
    http::test_hooks::reset();
    http::test_hooks::set_loopback_only(true);
    bridge::set_neighbours({});
    // The hook captures this shared_ptr by value. It then owns the state independently of the
    // fixture object.
    auto state = state_;
    state->base = own.base_url();
    bridge::update_neighbours([state, key = owner_key](bridge::Neighbours& n) {
      n.host_owner_access = [state, key] {
        // The turn code may call the hook from another thread while host_at or a test body changes
        // the state, so every read and write takes this mutex.
        std::lock_guard lock(state->mu);
        return bridge::OwnerAccess{state->kind, state->base, key};
      };
    });
    // This is the default revocation reply, so a turn ends with a successful revoke unless a test
    // routes something else.
    own.route("DELETE", "/local/turn-token/self", {.status = 204, .body = ""});
  }
  ~OfficeTurnKeys() override {
    // The fake is stopped before the neighbours and HTTP hooks are cleared, so the next test
    // starts with none of this test's wiring.
    own.stop();
    bridge::set_neighbours({});
    http::test_hooks::reset();
  }
  // Host mode now reports its bridge at `base` (a restart on another port).
  void host_at(std::string base) {
    std::lock_guard lock(state_->mu);
    state_->base = std::move(base);
  }
  std::string log_text() const { return read_file(home.data_dir() / "logs" / "app.log"); }

  // One streamed turn of a local agent; the fake claude's record of it.
  json streamed_turn(const std::string& agent_id, const fs::path& dir, const std::string& req) {
    // The last argument is the request id that wait_done waits on. Each turn in a test needs its
    // own id.
    auto r = turns::chat_stream(shell, turns::StreamedTurnArgs{agent_id, "x", {}, {}, {}, req});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    wait_done(req);
    // The fake `claude` appends one record per run to the agent's directory, so the last record is
    // this turn's.
    return calls(dir).back();
  }

  struct HostState {
    std::mutex mu;
    // This defaults to Access, so host mode offers owner access unless a test switches the kind.
    OwnerAccessKind kind = OwnerAccessKind::Access;
    std::string base;
  };
  std::shared_ptr<HostState> state_ = std::make_shared<HostState>();
  const std::string owner_key = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  FakeBridge own;
};

// The token is trimmed of spaces. Blank officeRules fall back to the default rules joined to the
// identity line. The issue request carries the owner key, and revocation carries the turn token
// itself.
TEST_F(OfficeTurnKeys, ALocalAgentGetsTheKeyAndTheRulesAndTheKeyIsRevoked) {
  own.route("POST", "/local/turn-token", {.body = R"({"token":"  tok-9  ","officeRules":"   "})"});
  auto dir = add_local_agent("ag", stream_scenario({text_line("ok")}));
  // The agent id "ag/sub" is issued a key for "ag" only, as the body check below shows.
  json call = streamed_turn("ag/sub", dir, "k1");
  EXPECT_EQ(call["env"]["NOVRA_TURN_TOKEN"], "tok-9");
  EXPECT_EQ(call["env"]["NOVRA_BRIDGE_URL"], own.base_url());
  std::vector<std::string> argv = call["argv"];
  // The rules are the third argument from the end of the CLI arguments.
  EXPECT_EQ(argv[argv.size() - 3], std::string(turns::kDefaultOfficeRules) + "\n\n" + turns::kIdentityLine);
  auto issued = own.requests("POST", "/local/turn-token").at(0);
  EXPECT_EQ(json::parse(issued.body), json({{"agentId", "ag"}, {"ttlSec", 10800}}));
  // The key order is checked byte for byte as well, not only the parsed JSON.
  EXPECT_EQ(issued.body, R"({"agentId":"ag","ttlSec":10800})");
  EXPECT_EQ(issued.header("authorization"), "Bearer " + owner_key);
  // Revocation happens after the turn has finished, so the test waits for it instead of checking
  // at once.
  ASSERT_TRUE(own.wait_for("DELETE", "/local/turn-token/self", 1));
  EXPECT_EQ(own.requests("DELETE", "/local/turn-token/self").at(0).header("authorization"), "Bearer tok-9");
}

TEST_F(OfficeTurnKeys, ASignInMeansNoKeyEvenWhileHostModeRuns) {
  own.route("POST", "/local/turn-token", {.body = R"({"token":"tok-1"})"});
  // A session file means signed-in mode, which wins over host mode. Neither the signed-in URL nor
  // the own bridge is contacted.
  write_file(home.data_dir() / "session.json", R"({"bridgeUrl":"http://127.0.0.1:9","sessionToken":"s1"})");
  auto dir = add_local_agent("ag", stream_scenario({text_line("ok")}));
  json call = streamed_turn("ag", dir, "k2");
  EXPECT_FALSE(call["env"].contains("NOVRA_TURN_TOKEN"));
  EXPECT_FALSE(call["env"].contains("NOVRA_BRIDGE_URL"));
  EXPECT_TRUE(own.requests().empty());
  EXPECT_FALSE(turns::office_remote_rules());
}

TEST_F(OfficeTurnKeys, AnswersOutsideTheContractGiveNoKey) {
  struct Case {
    FakeReply reply;
    std::string log;
  };
  // The cases are a non-2xx status, a 257-character token, a slash, an inner space, a token that
  // is blank after trimming, and a body that is not JSON.
  const Case cases[] = {
      {{.status = 500, .body = "{}"}, "[office] ключ хода агенту ag не выдан: код 500"},
      {{.body = R"({"token":")" + std::string(257, 't') + R"("})"}, "[office] мост ответил на выдачу ключа хода не по контракту"},
      {{.body = R"({"token":"a/b"})"}, "[office] мост ответил на выдачу ключа хода не по контракту"},
      {{.body = R"({"token":"a b"})"}, "[office] мост ответил на выдачу ключа хода не по контракту"},
      {{.body = R"({"token":"   "})"}, "[office] мост ответил на выдачу ключа хода не по контракту"},
      {{.body = "not json"}, "[office] мост ответил на выдачу ключа хода не по контракту"},
  };
  auto dir = add_local_agent("ag", stream_scenario({text_line("ok")}));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    own.route("POST", "/local/turn-token", c.reply);
    // Deleting the log makes the search below match only this case's line.
    std::filesystem::remove(home.data_dir() / "logs" / "app.log");
    json call = streamed_turn("ag", dir, "bad-" + std::to_string(++n));
    EXPECT_FALSE(call["env"].contains("NOVRA_TURN_TOKEN"));
    EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
  }
  // No key was issued, so there is nothing to revoke.
  EXPECT_EQ(own.count("DELETE", "/local/turn-token/self"), 0u);
}

TEST_F(OfficeTurnKeys, RevocationOnlyToTheBridgeThatIssued) {
  // 401 from the bridge: the key is already gone, nothing to log.
  own.route("POST", "/local/turn-token", {.body = R"({"token":"tok-2"})"});
  // A 401 means the key is already gone, and it must leave no log line.
  own.route("DELETE", "/local/turn-token/self", {.status = 401});
  auto dir = add_local_agent("ag", stream_scenario({text_line("ok")}));
  streamed_turn("ag", dir, "r1");
  ASSERT_TRUE(own.wait_for("DELETE", "/local/turn-token/self", 1));
  EXPECT_EQ(log_text().find("ключ хода не отозван"), std::string::npos);

  // Host mode restarts its bridge elsewhere during the turn: the key is not
  // sent to the new address, and the failure is logged.
  own.clear_requests();
  // Host mode moves while the key is being issued. At revocation the issuing bridge is no longer
  // the one host mode names.
  own.handle("POST", "/local/turn-token", [this](const RecordedRequest&) {
    host_at("http://127.0.0.1:1");
    return FakeReply{.body = R"({"token":"tok-3"})"};
  });
  streamed_turn("ag", dir, "r2");
  std::string line = "[office] ключ хода не отозван: мост компьютера не подтверждён, запрос отзыва не отправлен";
  // Revocation runs after the turn, so the test waits for its log line.
  novra::test::wait_until([&] { return log_text().find(line) != std::string::npos; });
  EXPECT_NE(log_text().find(line), std::string::npos);
  EXPECT_EQ(own.count("DELETE", "/local/turn-token/self"), 0u);
}

// NotYet gives no key and no remote rules. Access gives the remote rules text, and neither state
// sends any request to the bridge.
TEST_F(OfficeTurnKeys, NoOwnBridgeNoKeyAndNoRules) {
  {
    std::lock_guard lock(state_->mu);
    state_->kind = OwnerAccessKind::NotYet;
  }
  auto dir = add_local_agent("ag", stream_scenario({text_line("ok")}));
  EXPECT_FALSE(streamed_turn("ag", dir, "n1")["env"].contains("NOVRA_TURN_TOKEN"));
  EXPECT_FALSE(turns::office_remote_rules());
  {
    std::lock_guard lock(state_->mu);
    state_->kind = OwnerAccessKind::Access;
  }
  EXPECT_EQ(turns::office_remote_rules(), std::string(turns::kRemoteOfficeRules));
  EXPECT_TRUE(own.requests().empty());
}

}  // namespace
}  // namespace novra::test
