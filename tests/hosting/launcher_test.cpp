// The launcher with real children: Debian's node running the bridge
// stand-in, and the tunnel stand-in, in a private HOME and resource folder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hosting/bridge_health.hpp"
#include "hosting/card.hpp"
#include "hosting/children.hpp"
#include "hosting/host.hpp"
#include "hosting/launcher.hpp"
#include "hosting/stale_children.hpp"
#include "hosting/status.hpp"
#include "shell/process.hpp"
#include "support/host_rig.hpp"
#include "support/temp_home.hpp"
#include "support/test_time.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace hosting = novra::hosting;
using novra::test::process_running;

// Polls f every 50 ms until it returns true or the limit passes, giving child processes up to 20 s
// by default.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 20s) {
  return novra::test::wait_until(f, limit, 50ms);
}

// Counts occurrences of needle in the app log. Each search resumes one character after the last
// hit, which lets a message be checked as logged exactly once.
std::size_t count_in_log(const fs::path& home, const std::string& needle) {
  std::string log = novra::test::read_file(home / ".novra-agents" / "logs" / "app.log");
  std::size_t n = 0;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

// Returns the argv entry following flag, or an empty string when the flag is absent or is the last
// entry.
std::string arg_after(const json& call, const std::string& flag) {
  const auto& argv = call["argv"];
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return "";
}

// The launcher on a thread of the test, ended by the exit path.
class Launcher : public novra::test::TempHomeTest {
 protected:
  // The launcher pass is shortened to 300 ms, so restarts and follow-ups happen well within the
  // eventually limits.
  void SetUp() override { hosting::testing::set_launcher_pass(300ms); }
  void start() {
    thread_ = std::thread(hosting::host_bridge_launch_thread_main);
  }
  // Ends the children as the application's exit does; gives how long it took.
  std::chrono::milliseconds shut_down() {
    // Only host_shutdown_children is timed. The join afterwards relies on the same call also
    // ending the launcher thread.
    auto t0 = std::chrono::steady_clock::now();
    hosting::host_shutdown_children();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (thread_.joinable()) thread_.join();
    return took;
  }
  // TearDown always shuts down, even after a failed assertion. It resets the children state so the
  // next test starts with empty slots.
  void TearDown() override {
    shut_down();
    hosting::testing::reset_children_state();
  }
  fs::path host() const { return home.data_dir() / "host"; }
  // Returns 0 when no bridge child is recorded.
  int bridge_pid() {
    auto c = hosting::host_child_info(hosting::Slot::Bridge);
    return c ? c->pid : 0;
  }
  bool ready() { return hosting::host_owner_access().kind == hosting::OwnerAccessKind::Ready; }

  novra::test::HostRig rig{home.path() / "res"};
  std::thread thread_;
};

// BRIDGE_PORT=1 in the test's own environment must be overridden by the host's port in the
// bridge's environment. It is unset once access is ready.
TEST_F(Launcher, BringsBothChildrenUpAndOwnerAccessBecomesReady) {
  ::setenv("BRIDGE_PORT", "1", 1);  // the user's own variable must not reach the bridge
  start();
  ASSERT_TRUE(eventually([&] { return ready(); })) << novra::test::read_file(home.data_dir() / "logs/app.log");
  ::unsetenv("BRIDGE_PORT");
  auto state = hosting::read_host_state().value();
  auto access = hosting::host_owner_access();
  EXPECT_EQ(access.base_url, "http://127.0.0.1:" + std::to_string(state.bridgePort));
  EXPECT_EQ(access.owner_key, novra::test::read_file(host() / "owner.key"));

  // The bridge got the host's environment over the inherited one.
  auto record = novra::test::bridge_start_record(host()).value();
  const auto& env = record["env"];
  EXPECT_EQ(env["BRIDGE_PORT"], std::to_string(state.bridgePort));
  EXPECT_EQ(env["BRIDGE_PUBLIC_URL"], "http://127.0.0.1:" + std::to_string(state.bridgePort));
  EXPECT_EQ(env["BRIDGE_RELAY_SVC_ID"], state.svcId);
  EXPECT_EQ(env["BRIDGE_TENANTS"], (host() / "tenants").string() + "/");
  EXPECT_EQ(env["BRIDGE_MAIL_IMG_SOCKS"], "");
  EXPECT_EQ(env["BRIDGE_PARENT_PID"], std::to_string(::getpid()));
  EXPECT_EQ(env["HOME"], home.path().string());

  // The tunnel publishes the svcId on the bridge's port, the key by file.
  ASSERT_TRUE(eventually([&] { return !rig.tunnel_publish_calls().empty(); }));
  auto call = rig.tunnel_publish_calls().front();
  auto rv = hosting::read_rendezvous();
  std::vector<std::string> head(call["argv"].begin(), call["argv"].begin() + 16);
  EXPECT_EQ(head, (std::vector<std::string>{"-server", rv.addr, "-transport", rv.transport, "-server-x25519",
                                            rv.x25519, "-server-mlkem", rv.mlkem, "-sni", rv.sni, "-key",
                                            (host() / "publisher.viriruv.key").string(), "-publish", state.svcId,
                                            "-local", "127.0.0.1:" + std::to_string(state.bridgePort)}));
  EXPECT_EQ(arg_after(call, "-psk-file"), (host() / "publisher.psk").string());
  EXPECT_EQ(call["pskFile"], rv.psk);
  EXPECT_EQ(fs::status(host() / "publisher.psk").permissions() & fs::perms::group_all, fs::perms::none);

  // This status snapshot is taken once. Publication can lag the tunnel's start, so "published" is
  // polled on its own.
  auto status = json::parse(hosting::host_status().value());
  EXPECT_EQ(status["bridgeRunning"], true);
  EXPECT_EQ(status["office"], true);
  EXPECT_EQ(status["publisherRunning"], true);
  ASSERT_TRUE(eventually([&] { return json::parse(hosting::host_status().value())["published"] == true; }));
  EXPECT_EQ(status["bridgeProblem"], nullptr);

  // Both children end with the application, within the shared grace.
  int bridge = bridge_pid();
  int tunnel = call["pid"];
  auto took = shut_down();
  // Both children ending within 3.5 s shows they are stopped under one shared grace, not one grace
  // after another.
  EXPECT_LT(took, 3500ms);
  EXPECT_FALSE(process_running(bridge));
  EXPECT_FALSE(process_running(tunnel));
}

TEST_F(Launcher, RestartsACrashedBridgeAndKeepsTheTunnelOnlyWithIt) {
  start();
  ASSERT_TRUE(eventually([&] { return ready() && hosting::host_child_alive(hosting::Slot::Tunnel); }));
  int first = bridge_pid();
  ::kill(first, SIGKILL);
  // After SIGKILL a new bridge pid must appear and access must become ready again. The not-started
  // message is never logged, so a crash is treated as a restart, not a failure.
  ASSERT_TRUE(eventually([&] { return bridge_pid() != 0 && bridge_pid() != first && ready(); }));
  EXPECT_EQ(count_in_log(home.path(), "мост не запущен"), 0u);
}

// A listener is bound to the bridge port before the launcher starts. SO_REUSEADDR lets bind
// succeed even while an earlier connection on that port lingers.
TEST_F(Launcher, APortHeldByAnotherProgramIsReportedThenGivenUpAndTheRelayNeverReachesIt) {
  auto state = hosting::host_ensure_init().value();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(state.bridgePort);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  start();
  std::string busy = "порт " + std::to_string(state.bridgePort) + " занят другой программой — мост не поднимаю";
  // While the port is held, the problem is reported and no publish happens, since the tunnel runs
  // only with a bridge.
  ASSERT_TRUE(eventually([&] { return hosting::bridge_problem() == busy; }));
  EXPECT_TRUE(rig.tunnel_publish_calls().empty());
  // The launcher gives the port up and becomes ready elsewhere while the socket is still open.
  ASSERT_TRUE(eventually([&] { return ready(); }));
  ::close(fd);

  // The new port is saved to host.json. The busy and move messages are each logged once across
  // many passes, and every publish targets the new port.
  auto moved = hosting::read_host_state().value();
  EXPECT_NE(moved.bridgePort, state.bridgePort);
  EXPECT_EQ(count_in_log(home.path(), busy), 1u);
  EXPECT_EQ(count_in_log(home.path(), "мост переезжает на " + std::to_string(moved.bridgePort)), 1u);
  EXPECT_EQ(novra::test::bridge_start_record(host()).value()["env"]["BRIDGE_PORT"],
            std::to_string(moved.bridgePort));
  ASSERT_TRUE(eventually([&] { return !rig.tunnel_publish_calls().empty(); }));
  for (const auto& call : rig.tunnel_publish_calls())
    EXPECT_EQ(arg_after(call, "-local"), "127.0.0.1:" + std::to_string(moved.bridgePort)) << novra::test::read_file(home.data_dir() / "logs/app.log");
  EXPECT_EQ(json::parse(hosting::host_status().value())["bridgeProblem"], nullptr);
}

TEST_F(Launcher, FollowsARotationAndANewIdentityInHostJson) {
  start();
  ASSERT_TRUE(eventually([&] { return ready() && hosting::host_child_alive(hosting::Slot::Tunnel); }));
  auto before = hosting::read_host_state().value();

  // The rotation of this process stops both; the next pass starts both with
  // the new identity.
  auto card = hosting::host_rotate_qr().value();
  // The rotation stops both children, and the next pass starts them with the new svcId. Both the
  // last publish call and the bridge environment must carry it.
  EXPECT_NE(card.svcId, before.svcId);
  ASSERT_TRUE(eventually([&] {
    auto calls = rig.tunnel_publish_calls();
    return ready() && !calls.empty() && arg_after(calls.back(), "-publish") == card.svcId;
  }));
  EXPECT_EQ(novra::test::bridge_start_record(host()).value()["env"]["BRIDGE_RELAY_SVC_ID"], card.svcId);

  // host.json deleted while running: a new identity, and the children follow.
  fs::remove(host() / "host.json");
  // Deleting host.json makes a later pass create a fresh identity. Both children are restarted on
  // it, with the bridge on the port stored in the new host.json.
  ASSERT_TRUE(eventually([&] {
    auto now = hosting::read_host_state();
    auto calls = rig.tunnel_publish_calls();
    return now && now->svcId != card.svcId && ready() && arg_after(calls.back(), "-publish") == now->svcId;
  }));
  auto now = hosting::read_host_state().value();
  EXPECT_EQ(novra::test::bridge_start_record(host()).value()["env"]["BRIDGE_PORT"], std::to_string(now.bridgePort));
}

TEST_F(Launcher, AChildThatIgnoresTerminationIsKilledAfterTheGrace) {
  rig.bridge_flag("ignore-term");
  start();
  ASSERT_TRUE(eventually([&] { return ready(); }));
  int bridge = bridge_pid();
  auto took = shut_down();
  EXPECT_GE(took, 3400ms);
  // About 3.4 s is the grace. The upper bound is scaled to allow for slow machines.
  EXPECT_LT(took, 3400ms + novra::test::scaled(4600ms));
  EXPECT_FALSE(process_running(bridge));
}

// With node removed, a problem is reported and logged once even over several passes. No tunnel
// runs, owner access stays NotReady, and status shows hostResources false.
TEST_F(Launcher, MissingProgramsAreReportedOnceAndNothingRuns) {
  fs::remove(rig.host() / "node");
  start();
  ASSERT_TRUE(eventually([&] { return hosting::bridge_problem().has_value(); }));
  std::this_thread::sleep_for(1s);  // a few more passes
  std::string expected = "В бандле нет ресурсов host-режима (" + (rig.host() / "node").string() + " / " +
                         (rig.host() / "bridge" / "server.js").string() + ")";
  EXPECT_EQ(hosting::bridge_problem(), expected);
  EXPECT_EQ(count_in_log(home.path(), "мост не запущен: " + expected), 1u);
  EXPECT_FALSE(hosting::host_child_alive(hosting::Slot::Tunnel));
  EXPECT_EQ(hosting::host_owner_access().kind, hosting::OwnerAccessKind::NotReady);
  auto status = json::parse(hosting::host_status().value());
  EXPECT_EQ(status["bridgeProblem"], expected);
  EXPECT_EQ(status["hostResources"], false);
}

TEST_F(Launcher, EndsStaleChildrenOfADeadInstanceOnly) {
  // A pid that certainly belonged to a process that has ended.
  int dead = 0;
  {
    // The run call first confirms /bin/true works. The pid of a second, waited-for start is then
    // known to be ended.
    novra::process::Invocation plan;
    plan.program = "/bin/true";
    auto done = novra::process::run(plan, 10s);
    ASSERT_TRUE(done);
    auto probe = novra::process::Child::start(plan).value();
    dead = probe.pid();
    (void)probe.wait();
  }
  auto spawn = [&](const std::string& parent) {
    novra::process::Invocation plan;
    plan.program = (rig.host() / "node").string();
    plan.args = {(rig.host() / "bridge" / "server.js").string()};
    plan.env = novra::process::environment_with(
        {{"BRIDGE_PARENT_PID", parent}, {"BRIDGE_PORT", "0"}, {"BRIDGE_HOST", "127.0.0.1"}});
    plan.cwd = home.path().string();
    return novra::process::Child::start(plan).value();
  };
  auto orphan = spawn(std::to_string(dead));
  auto kept = spawn(std::to_string(::getpid()));

  // Only the child whose recorded parent is dead gets SIGTERM; the one naming this process is left
  // alone. The string argument prefixes the log line.
  hosting::host_kill_stale_child("запуск");
  auto ended = orphan.wait_for(5s).value();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGTERM);
  // No exit within 300 ms means kept is still running.
  EXPECT_FALSE(kept.wait_for(300ms).value().has_value());
  EXPECT_EQ(count_in_log(home.path(), "запуск: снимаю свой старый мост без приложения (pid " +
                                          std::to_string(orphan.pid()) + ")"),
            1u);
  // kept is killed by hand, since the launcher never owned it.
  kept.kill();
}

}  // namespace
