// How the tunnel client gets the pre-shared key, from its "-h" text, and the
// bound on that probe.
#include <gtest/gtest.h>

#include <thread>

#include "hosting/child_start.hpp"
#include "hosting/children.hpp"
#include "hosting/host.hpp"
#include "support/host_rig.hpp"
#include "support/temp_home.hpp"
#include "support/test_time.hpp"

namespace {

namespace fs = std::filesystem;
namespace hosting = novra::hosting;
using namespace std::chrono_literals;

// TearDown stops any tunnel and resets the children state, so each test sees empty slots.
class TunnelKey : public novra::test::TempHomeTest {
 protected:
  void TearDown() override {
    hosting::host_stop_child(hosting::Slot::Tunnel);
    hosting::testing::reset_children_state();
  }
  std::string log() const { return novra::test::read_file(home.data_dir() / "logs" / "app.log"); }
  novra::test::HostRig rig{home.path() / "res"};
};

TEST_F(TunnelKey, TheKeyTakesTheWayTheClientOffers) {
  auto state = hosting::host_ensure_init().value();
  std::string psk = hosting::read_rendezvous().psk;
  struct Case {
    std::string usage;
    std::vector<std::string> tail;
    std::string stdin_line;
    bool warned;
  };
  // The three usage texts mimic the client's -h output. When -psk-file and -psk-stdin are both
  // offered, the file is chosen. With only -psk-stdin, the key goes as a stdin line. With only
  // -psk, the key lands on the command line and a warning is logged.
  for (const auto& c : std::vector<Case>{
           {"  -psk-file FILE\n  -psk-stdin\n", {"-psk-file", (home.data_dir() / "host/publisher.psk").string()}, "", false},
           {"  -psk-stdin   read the key\n", {"-psk-stdin"}, psk, false},
           {"  -psk KEY\n", {"-psk", psk}, "", true}}) {
    rig.tunnel_flag("usage", c.usage);
    ASSERT_TRUE(hosting::host_start_publisher(state)) << c.usage;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (rig.tunnel_publish_calls().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    auto call = rig.tunnel_publish_calls().back();
    std::vector<std::string> argv = call["argv"];
    // Entries from index 16 onward are the tail after the fixed 16-entry head.
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 16, argv.end()), c.tail) << c.usage;
    if (!c.stdin_line.empty()) {
      EXPECT_EQ(call["stdinLine"], c.stdin_line);
    }
    EXPECT_EQ(log().find("ключ виден в списке процессов") != std::string::npos, c.warned);
    // Each round stops the tunnel, resets the state and deletes the calls file, so the next case
    // reads only its own calls.
    hosting::host_stop_child(hosting::Slot::Tunnel);
    hosting::testing::reset_children_state();
    fs::remove(rig.host() / "viriruv-client.calls");
  }
}

TEST_F(TunnelKey, AnEmptyKeyNeedsNoProbe) {
  auto state = hosting::host_ensure_init().value();
  // This rendezvous file has no psk field, so the key is empty.
  novra::test::write_file(home.data_dir() / "host/rendezvous.json",
                          R"({"id":"i","addr":"a:1","transport":"tcp","sni":"s","x25519":"x","mlkem":"m"})");
  ASSERT_TRUE(hosting::host_start_publisher(state));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (rig.tunnel_calls().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  auto calls = rig.tunnel_calls();
  ASSERT_EQ(calls.size(), 1u);
  // Exactly one call, and it has only the 16-entry head: no -h probe was made and no key option
  // was added.
  EXPECT_EQ(calls[0]["argv"].size(), 16u);
}

TEST_F(TunnelKey, AProbeThatNeverEndsIsStoppedAndTriedAgainNextTime) {
  auto state = hosting::host_ensure_init().value();
  // With hang-h the client never answers -h. The start waits 5 s, ends the probe and returns an
  // error without starting a tunnel.
  rig.tunnel_flag("hang-h");
  auto t0 = std::chrono::steady_clock::now();
  auto started = hosting::host_start_publisher(state);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "viriruv-client не ответил на -h за 5 с — издатель не запущен");
  // The lower bound shows the full 5 s was waited. The upper bound is scaled to allow for slow
  // machines.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 5s + novra::test::scaled(10s));
  EXPECT_FALSE(hosting::host_child_alive(hosting::Slot::Tunnel));
  auto probe = rig.tunnel_calls().at(0);
  EXPECT_FALSE(novra::test::process_running(probe["pid"]));

  // Not remembered: the next start asks again and, answered, goes on.
  rig.tunnel_flag("hang-h", "", false);
  // Once the flag is cleared, a new start probes again. That makes three calls in total: the hung
  // probe, the new -h probe and the publish.
  ASSERT_TRUE(hosting::host_start_publisher(state));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (rig.tunnel_calls().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  auto calls = rig.tunnel_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["argv"], nlohmann::json::array({"-h"}));
}

}  // namespace
