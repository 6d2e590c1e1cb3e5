// The hosted bridge's agent list, the status and logs of the host panel,
// owner access and the window-local mark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "hosting/bridge_agents.hpp"
#include "hosting/bridge_health.hpp"
#include "hosting/child_start.hpp"
#include "hosting/children.hpp"
#include "hosting/host.hpp"
#include "hosting/status.hpp"
#include "support/host_rig.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace hosting = novra::hosting;
using namespace std::chrono_literals;
using nlohmann::json;
using novra::test::read_file;
using novra::test::write_file;

class HostedAgents : public novra::test::TempHomeTest {
 protected:
  fs::path host() const { return home.data_dir() / "host"; }
  // The bridge's list is the JSON object in host/agents.json.
  json bridge_list() const { return json::parse(read_file(host() / "agents.json")); }
};

TEST_F(HostedAgents, EntriesFollowTheApplicationsAgents) {
  write_file(home.data_dir() / "agents.json", R"([
    {"id":"loc","name":"L","role":"r","model":"","status":"busy","connector":{"kind":"local","configDir":"/c"}},
    {"id":"s","connector":{"kind":"ssh","host":"h","user":"u","port":22,"keyPath":"/k"}},
    {"id":"s2","connector":{"kind":"ssh","port":"22"}},
    {"id":"s3","connector":{"kind":"ssh","port":-1}},
    {"id":"web","name":"W","connector":{"kind":"http","url":"https://x"}},
    {"id":"","name":"empty"}, {"id":7}, {"name":"no id"}, "text", {"id":"bare"}
  ])");
  // Ten entries, six kept. Entries with an empty id, a numeric id, no id, or that are not objects
  // are dropped; "bare" is kept.
  EXPECT_EQ(hosting::host_sync_agents().value(), 6u);
  // The file is written pretty-printed with a two-space indent, starting with the "agents" key.
  EXPECT_EQ(read_file(host() / "agents.json").substr(0, 13), "{\n  \"agents\":");
  auto list = bridge_list();
  // Defaults written alongside the list: nightlyReset false and timeoutSec 600.
  EXPECT_EQ(list["nightlyReset"], false);
  EXPECT_EQ(list["timeoutSec"], 600);
  const auto& a = list["agents"];
  // A local agent keeps its fields and gains claudeBin "claude", directLocal and local; its empty
  // model stays empty.
  EXPECT_EQ(a[0], json::parse(R"({"claudeBin":"claude","configDir":"/c","directLocal":true,"id":"loc","local":true,
                                  "model":"","name":"L","role":"r","status":"busy"})"));
  // An ssh agent: missing name and role become "", model defaults to sonnet, status to online, and
  // keyPath is written as sshKey.
  EXPECT_EQ(a[1], json::parse(R"({"host":"h","id":"s","model":"sonnet","name":"","port":22,"role":"",
                                  "sshKey":"/k","status":"online","user":"u"})"));
  // A port given as the string "22" or as -1 is left out of the entry.
  EXPECT_FALSE(a[2].contains("port"));
  EXPECT_FALSE(a[3].contains("port"));
  // An http agent, like an entry with only an id, becomes a mock entry.
  EXPECT_EQ(a[4], json::parse(R"({"id":"web","mock":true,"model":"sonnet","name":"W","role":"","status":"online"})"));
  EXPECT_EQ(a[5]["mock"], true);

  // A local claude in ~/.local/bin is named by its path.
  write_file(home.path() / ".local/bin/claude", "");
  ASSERT_TRUE(hosting::host_sync_agents());
  EXPECT_EQ(bridge_list()["agents"][0]["claudeBin"], (home.path() / ".local/bin/claude").string());
}

TEST_F(HostedAgents, ABridgeOwnedOrFrozenListIsLeftAloneAndSameBytesAreNotRewritten) {
  write_file(home.data_dir() / "agents.json", R"([{"id":"a"}])");
  ASSERT_EQ(hosting::host_sync_agents().value(), 1u);
  // A second sync with the same output must not touch the file; its mtime is compared after a 20
  // ms pause.
  auto written = fs::last_write_time(host() / "agents.json");
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(hosting::host_sync_agents());
  EXPECT_EQ(fs::last_write_time(host() / "agents.json"), written);

  for (std::string kept : {std::string(R"({"syncFromApp":false,"agents":[1,2,3]})")}) {
    // A list marked syncFromApp:false is kept byte for byte, and the count returned is the length
    // of its own agents array (3).
    write_file(host() / "agents.json", kept);
    EXPECT_EQ(hosting::host_sync_agents().value(), 3u);
    EXPECT_EQ(read_file(host() / "agents.json"), kept);
  }
  for (std::string replaced : {std::string(R"({"syncFromApp":true,"agents":[]})"),
                               std::string(R"({"syncFromApp":"false","agents":[]})"), std::string("not json")}) {
    // syncFromApp true, a string "false", or unparsable content are all replaced by the app's list
    // (1 agent), without the syncFromApp key.
    write_file(host() / "agents.json", replaced);
    EXPECT_EQ(hosting::host_sync_agents().value(), 1u);
    EXPECT_FALSE(bridge_list().contains("syncFromApp")) << replaced;
  }

  // The window signed in to its own bridge: the list stays as it is.
  write_file(home.data_dir() / "session.json", R"({"bridgeUrl":"http://127.0.0.1:1","sessionToken":"t","local":true})");
  // With a local session, the host list is left alone, and the count comes from the file as it is
  // (2).
  write_file(host() / "agents.json", R"({"agents":[1,2]})");
  EXPECT_EQ(hosting::host_sync_agents().value(), 2u);
  EXPECT_EQ(read_file(host() / "agents.json"), R"({"agents":[1,2]})");
}

// The launcher asks every 5 s; the log hears of the bridge's list only when
// it changed. The time seen is kept for the whole process, so each step
// below counts the lines it added.
TEST_F(HostedAgents, TheLauncherLogsARewriteOnlyWhenTheListChanged) {
  const fs::path log = home.data_dir() / "logs" / "app.log";
  // Counts the "bridge config updated" lines in app.log by scanning for every occurrence.
  const auto updates = [&] {
    std::string text = read_file(log);
    std::size_t n = 0;
    for (auto at = text.find("конфиг моста обновлён"); at != std::string::npos; at = text.find("конфиг моста обновлён", at + 1)) ++n;
    return n;
  };
  // Runs the launcher's config update the given number of times and returns how many update lines
  // those passes added.
  const auto pass = [&](int times = 1) {
    const std::size_t before = updates();
    for (int i = 0; i < times; ++i) hosting::host_update_bridge_config({});
    return updates() - before;
  };
  const fs::path app_list = home.data_dir() / "agents.json";
  // Each write moves the mtime one second further into the future than the last, so every touch
  // looks like a change, even on coarse file systems.
  const auto touch = [&](const std::string& text) {
    static int tick = 0;
    write_file(app_list, text);
    // A new time for each write, even within the file system's granularity.
    fs::last_write_time(app_list, fs::file_time_type::clock::now() + std::chrono::seconds(++tick));
  };

  touch(R"([{"id":"a"}])");
  // Three passes on a new list log once; the next two find nothing new.
  EXPECT_EQ(pass(3), 1u) << "a new list: one line, then quiet";
  EXPECT_EQ(bridge_list()["agents"].size(), 1u);

  touch(R"([{"id":"a"}])");
  // A new mtime with the same entries logs nothing.
  EXPECT_EQ(pass(), 0u) << "a new time, the same entries: nothing to say";

  touch(R"([{"id":"a"},{"id":"b"}])");
  EXPECT_EQ(pass(2), 1u);
  // The update line reports the agent count, here 2.
  EXPECT_NE(read_file(log).find("конфиг моста обновлён: агентов 2"), std::string::npos);

  // A data folder without agents.json is looked at once, not every pass.
  fs::remove(app_list);
  // Four passes after the app's list is removed log once and empty the bridge's list.
  EXPECT_EQ(pass(4), 1u);
  EXPECT_EQ(bridge_list()["agents"].size(), 0u);

  // The window signed in to its own bridge: the list is left alone, and
  // nothing claims it was updated.
  write_file(home.data_dir() / "session.json", R"({"bridgeUrl":"http://127.0.0.1:1","sessionToken":"t","local":true})");
  touch(R"([{"id":"c"}])");
  EXPECT_EQ(pass(2), 0u);
  // A local session writes its own log line instead, and the bridge's list stays empty.
  EXPECT_NE(read_file(log).find("окно вошло в свой мост"), std::string::npos);
  EXPECT_EQ(bridge_list()["agents"].size(), 0u);
}

class HostStatus : public novra::test::TempHomeTest {
 protected:
  // Stops the tunnel and bridge children and resets the children state, so each test starts with
  // no child recorded.
  void TearDown() override {
    hosting::host_stop_child(hosting::Slot::Tunnel);
    hosting::host_stop_child(hosting::Slot::Bridge);
    hosting::testing::reset_children_state();
  }
  fs::path host() const { return home.data_dir() / "host"; }
  json status() { return json::parse(hosting::host_status().value()); }
  // Appends raw text to publisher.log, the log read for the "published" flag.
  void append(const std::string& text) {
    std::ofstream(host() / "logs" / "publisher.log", std::ios::app) << text;
  }
  novra::test::HostRig rig{home.path() / "res"};
};

TEST_F(HostStatus, PublishedLooksOnlyAtTheCurrentTunnelsOwnLines) {
  auto state = hosting::host_ensure_init().value();
  // Right after init: host mode enabled, no bridge or office, nothing published, no agents, and
  // the port from host.json.
  auto s = status();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["bridgeRunning"], false);
  EXPECT_EQ(s["office"], false);
  EXPECT_EQ(s["published"], false);
  EXPECT_EQ(s["agents"], 0);
  EXPECT_EQ(s["localOffice"], true);
  EXPECT_EQ(s["bridgeProblem"], nullptr);
  EXPECT_EQ(s["hostResources"], true);
  EXPECT_EQ(s["bridgePort"], state.bridgePort);
  EXPECT_FALSE(s["rendezvous"].contains("svyaz"));

  // A line of an earlier tunnel run does not count.
  append("registered svcId=old\n");
  // The rig's "no-register" flag is set, so after the publisher starts, published stays false
  // until a registration line for state.svcId is appended.
  rig.tunnel_flag("no-register");
  ASSERT_TRUE(hosting::host_start_publisher(state));
  EXPECT_EQ(status()["published"], false);
  // Invalid UTF-8 bytes and a CRLF line end do not stop the registration line for the current
  // svcId from counting.
  append("x \xff\xfe broken\nregistered svcId=" + state.svcId + "\r\n");
  EXPECT_EQ(status()["published"], true);
  // A "session ended" line after the registration turns published back to false.
  append("publisher session ended\n");
  EXPECT_EQ(status()["published"], false);
  append("registered svcId=again\n");
  for (int i = 0; i < 40; ++i) append("noise\n");
  // A registration for another svcId followed by 40 noise lines still leaves published false.
  EXPECT_EQ(status()["published"], false);  // 41 lines from the end
}

TEST_F(HostStatus, AHugeLogIsRotatedWhenItsChildStartsAndTailsStayCheap) {
  auto state = hosting::host_ensure_init().value();
  // With no logs yet, each section is just its header.
  EXPECT_EQ(hosting::host_logs().value(), "=== bridge.log ===\n=== publisher.log ===\n");
  fs::path log = host() / "logs" / "publisher.log";
  { std::ofstream(log) << "start\n"; }
  // A sparse 1 GiB file; reading its tail must take under 2 s.
  fs::resize_file(log, 1ull << 30);  // 1 GiB, sparse
  append("\nlast \xc3 line\n");
  auto t0 = std::chrono::steady_clock::now();
  std::string tails = hosting::host_logs().value();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The lone \xc3 byte is not valid UTF-8 and comes back as U+FFFD (\xef\xbf\xbd).
  EXPECT_TRUE(tails.ends_with("last \xef\xbf\xbd line\n")) << tails.size();

  ASSERT_TRUE(hosting::host_start_publisher(state));
  // Starting the child moves the huge log to publisher.log.1: 2^30 bytes plus the 13 appended
  // bytes.
  EXPECT_EQ(fs::file_size(host() / "logs" / "publisher.log.1"), (1ull << 30) + 13);
  EXPECT_LT(fs::file_size(log), 4096u);
}

TEST_F(HostStatus, OwnerAccessNeedsAUsableKeyAndAConfirmedBridgeOnHostJsonsPort) {
  auto state = hosting::host_ensure_init().value();
  // No owner access before a bridge runs, and none while the running bridge is still unconfirmed.
  EXPECT_EQ(hosting::host_owner_access().kind, hosting::OwnerAccessKind::NotReady);
  ASSERT_TRUE(hosting::host_start_bridge(state));
  auto bridge = hosting::host_child_info(hosting::Slot::Bridge).value();
  EXPECT_EQ(hosting::host_owner_access().kind, hosting::OwnerAccessKind::NotReady);  // not confirmed yet
  auto until = std::chrono::steady_clock::now() + 20s;
  // Polls the bridge's health on its port for up to 20 s, 500 ms per check, before recording the
  // confirmation.
  while (!hosting::bridge_health(state.bridgePort, 500ms) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  // The confirmation ties the bridge's pid to the port named in host.json; only then is access
  // Ready and the office reported as up.
  hosting::record_owner_confirmation(bridge.pid, state.bridgePort);
  EXPECT_EQ(hosting::host_owner_access().kind, hosting::OwnerAccessKind::Ready);
  auto s = status();
  EXPECT_EQ(s["bridgeRunning"], true);
  EXPECT_EQ(s["office"], true);

  std::string key = read_file(host() / "owner.key");
  struct Case {
    std::string content;
    hosting::OwnerAccessKind kind;
  };
  // A trailing newline is accepted. A key missing its first character, one with an extra
  // character, or one of the right length ending in 'g' gives NotHost.
  for (const auto& c : std::vector<Case>{{key + "\n", hosting::OwnerAccessKind::Ready},
                                         {key.substr(1), hosting::OwnerAccessKind::NotHost},
                                         {key + "a", hosting::OwnerAccessKind::NotHost},
                                         {key.substr(1) + "g", hosting::OwnerAccessKind::NotHost}}) {
    write_file(host() / "owner.key", c.content);
    hosting::record_owner_confirmation(bridge.pid, state.bridgePort);
    EXPECT_EQ(hosting::host_owner_access().kind, c.kind) << c.content;
  }
  write_file(host() / "owner.key", key);

  // host.json names another port than the running bridge's.
  auto moved = state;
  // Any other port will do; at 65535 it wraps to 1 rather than overflowing uint16_t.
  moved.bridgePort = static_cast<std::uint16_t>(state.bridgePort == 65535 ? 1 : state.bridgePort + 1);
  ASSERT_TRUE(hosting::write_host_state(moved));
  // A confirmation for the bridge's real port does not count while host.json names a different
  // one.
  hosting::record_owner_confirmation(bridge.pid, state.bridgePort);
  EXPECT_EQ(hosting::host_owner_access().kind, hosting::OwnerAccessKind::NotReady);

  // A confirmation older than 2 whole seconds is not enough.
  ASSERT_TRUE(hosting::write_host_state(state));
  EXPECT_EQ(hosting::host_owner_access().kind, hosting::OwnerAccessKind::Ready);
  std::this_thread::sleep_for(3s);
  // After 3 s, past the two-second bound, access falls back to NotReady.
  EXPECT_EQ(hosting::host_owner_access().kind, hosting::OwnerAccessKind::NotReady);
}

TEST_F(HostStatus, TheWindowLocalMark) {
  // Clearing the mark with no host.json succeeds and creates no file; setting it without host.json
  // fails with a "host.json: " error.
  EXPECT_TRUE(hosting::host_set_window_local(false));
  EXPECT_FALSE(fs::exists(host() / "host.json"));
  EXPECT_TRUE(hosting::host_set_window_local(true).error().starts_with("host.json: "));
  ASSERT_TRUE(hosting::host_ensure_init());
  auto before = fs::last_write_time(host() / "host.json");
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(hosting::host_set_window_local(false));
  // Clearing an already clear mark leaves host.json unwritten, as its unchanged mtime shows.
  EXPECT_EQ(fs::last_write_time(host() / "host.json"), before);
  EXPECT_TRUE(hosting::host_set_window_local(true));
  EXPECT_TRUE(hosting::host_window_local());
  // Setting the mark writes "windowLocal": true; clearing it removes the key entirely.
  EXPECT_NE(read_file(host() / "host.json").find("\"windowLocal\": true"), std::string::npos);
  EXPECT_TRUE(hosting::host_set_window_local(false));
  EXPECT_EQ(read_file(host() / "host.json").find("windowLocal"), std::string::npos);
}

}  // namespace
