// Office turn keys: issued from this computer's own bridge before the agent
// starts, handed to it in its environment, revoked exactly once.
#include <httplib.h>

#include <atomic>

#include "turn_fixture.hpp"
#include "bridge/neighbours.hpp"
#include "turns/claude_cli.hpp"
#include "turns/one_shot.hpp"
#include "turns/turn_keys.hpp"

namespace novra::test {
namespace {

// Stands in for this computer's own bridge on a loopback port: it records the body and
// Authorization header of the token issue request and each Authorization header sent to revoke,
// and registers itself as the host owner access for the code under test.
class OwnBridge {
 public:
  OwnBridge() {
    server_.Post("/local/turn-token", [this](const httplib::Request& req, httplib::Response& res) {
      issued_body_ = req.body;
      issued_auth_ = req.get_header_value("Authorization");
      res.set_content(R"({"token":"tok-1","officeRules":"Правила офиса"})", "application/json");
    });
    server_.Delete("/local/turn-token/self", [this](const httplib::Request& req, httplib::Response& res) {
      // The revoke handler runs on the server thread while the test reads the list through
      // revoked(), so both sides take this lock.
      std::lock_guard lock(mu_);
      revoked_.push_back(req.get_header_value("Authorization"));
      res.status = 204;
    });
    // Requests to the own bridge keep their connection: a stop must not
    // wait long for it.
    server_.set_keep_alive_timeout(1);
    // bind_to_any_port picks a free port, which base() then reports; listening starts on a
    // separate thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Owner access points at this server with a 64-character key; test 220 expects that key back
    // as "Bearer aaaa…" on the issue request.
    bridge::update_neighbours([this](bridge::Neighbours& n) {
      n.host_owner_access = [this] {
        return bridge::OwnerAccess{bridge::OwnerAccessKind::Access, base(), std::string(64, 'a')};
      };
    });
  }
  ~OwnBridge() {
    // Owner access is cleared before the server stops, so code running after this test finds no
    // bridge instead of a closed port.
    bridge::update_neighbours([](bridge::Neighbours& n) { n.host_owner_access = nullptr; });
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> revoked() {
    std::lock_guard lock(mu_);
    return revoked_;
  }
  std::vector<std::string> wait_revoked(std::size_t n) {
    // Revocation happens after the turn ends, so the count is polled for up to 5 seconds every 10
    // ms rather than read once.
    wait_until([&] { return revoked().size() >= n; }, std::chrono::seconds(5), std::chrono::milliseconds(10));
    return revoked();
  }
  std::string issued_body_, issued_auth_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> revoked_;
};

class TurnKeys : public TurnTest {};

TEST_F(TurnKeys, StreamedTurnGetsTheKeyAndRevokesItOnce) {
  OwnBridge bridge;
  auto dir = add_local_agent("ag", stream_scenario({text_line("ok")}));
  // The agent is addressed as "ag/sub", yet the issue request must carry agentId "ag" with a ttl
  // of 10800 seconds (three hours).
  auto r = turns::chat_stream(shell, turns::StreamedTurnArgs{"ag/sub", "x", {}, {}, {}, std::string("k1")});
  ASSERT_TRUE(r);
  wait_done("k1");
  json call = calls(dir).at(0);
  EXPECT_EQ(call["env"]["NOVRA_TURN_TOKEN"], "tok-1");
  EXPECT_EQ(call["env"]["NOVRA_BRIDGE_URL"], bridge.base());
  std::vector<std::string> argv = call["argv"];
  // The third argument from the end must be the office rules from the issue reply, then a blank
  // line, then the identity line.
  EXPECT_EQ(argv[argv.size() - 3], std::string("Правила офиса\n\n") + turns::kIdentityLine);
  EXPECT_EQ(json::parse(bridge.issued_body_), json({{"agentId", "ag"}, {"ttlSec", 10800}}));
  EXPECT_EQ(bridge.issued_auth_, "Bearer " + std::string(64, 'a'));
  EXPECT_EQ(bridge.wait_revoked(1), std::vector<std::string>{"Bearer tok-1"});
  // After the first revocation, another 100 ms passes so that a second revoke, if one were sent,
  // would show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(bridge.revoked().size(), 1u);
}

TEST_F(TurnKeys, AKeyOfAFailedStartIsRevokedInTheBackground) {
  OwnBridge bridge;
  // The config folder does not exist, so the agent cannot start; the key issued before the start
  // must still be revoked.
  add_agent({{"id", "gone"}, {"connector", {{"kind", "local"}, {"configDir", (home.path() / "none").string()}}}});
  auto r = turns::chat_stream(shell, turns::StreamedTurnArgs{"gone", "x", {}, {}, {}, std::string("k2")});
  ASSERT_TRUE(r);
  EXPECT_TRUE(wait_done("k2")["fullText"].get<std::string>().starts_with("Ошибка запуска: Каталог"));
  EXPECT_EQ(bridge.wait_revoked(1).size(), 1u);
}

TEST_F(TurnKeys, OneShotRunRevokesAfterTheProcessEvenOnTimeOut) {
  OwnBridge bridge;
  // A timeout of 0 seconds, with a scenario that has stay set and no steps, forces the one-shot
  // run into its timeout branch.
  write_file(home.data_dir() / "config.json", R"({"claudeTimeoutSec": 0})");
  add_local_agent("slow", {{"stay", true}, {"steps", json::array()}});
  auto r = turns::send_message("slow", "x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Превышен таймаут выполнения (0с)");
  EXPECT_EQ(bridge.wait_revoked(1).size(), 1u);
}

// First no own bridge exists, so no token reaches the agent; then a revoke aimed at another URL
// must be refused with no request reaching the bridge.
TEST_F(TurnKeys, NoOwnBridgeNoKeyAndForeignUrlsAreNeverContacted) {
  auto dir = add_local_agent("plain", stream_scenario({text_line("ok")}));
  auto r = turns::chat_stream(shell, turns::StreamedTurnArgs{"plain", "x", {}, {}, {}, std::string("k3")});
  wait_done("k3");
  EXPECT_FALSE(calls(dir).at(0)["env"].contains("NOVRA_TURN_TOKEN"));
  OwnBridge bridge;
  auto status = turns::revoke_turn_token("http://127.0.0.1:1", "tok");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "мост компьютера не подтверждён, запрос отзыва не отправлен");
  EXPECT_TRUE(bridge.revoked().empty());
}

}  // namespace
}  // namespace novra::test
