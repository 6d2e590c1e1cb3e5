// Host mode at start and while it runs, with real children (Debian's node on
// the bridge stand-in, the tunnel stand-in) in a temporary HOME:
//   - the launcher's start as the setup step pays it (the thread start), and
//     the time from then until the bridge child answers /healthz
//     (goal: under 1.5 s; the window never waits for it);
//   - host_status while both children run, 300 calls (goal: p99 under 5 ms).
// Prints the figures and adds them to the table of `make bench`. Nothing is
// left running.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_results.hpp"
#include "hosting/bridge_health.hpp"
#include "hosting/children.hpp"
#include "hosting/host.hpp"
#include "hosting/launcher.hpp"
#include "hosting/status.hpp"
#include "support/host_rig.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace hosting = novra::hosting;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  novra::test::TempHome home;
  novra::test::HostRig rig(home.path() / "res");
  // The launcher runs on a thread of its own, as in the application; the
  // children die with that thread, so it must outlive the measurement.
  auto t0 = Clock::now();
  std::thread launcher(hosting::host_bridge_launch_thread_main);
  auto spawn_cost = Clock::now() - t0;

  bool up = false;
  Clock::duration to_health{};
  while (Clock::now() - t0 < 30s) {
    auto state = hosting::read_host_state();
    if (state && hosting::bridge_health(state->bridgePort, 500ms)) {
      up = true;
      to_health = Clock::now() - t0;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Let the tunnel come up too, as the status then reads its log.
  for (auto until = Clock::now() + 10s; Clock::now() < until && !hosting::host_child_alive(hosting::Slot::Tunnel);)
    std::this_thread::sleep_for(10ms);

  std::vector<double> calls;
  bool all_ok = up;
  for (int i = 0; i < 300; ++i) {
    auto c0 = Clock::now();
    auto status = hosting::host_status();
    calls.push_back(ms(Clock::now() - c0));
    if (!status || status->find("\"bridgeRunning\":true") == std::string::npos) all_ok = false;
  }
  std::sort(calls.begin(), calls.end());
  double p50 = calls[calls.size() / 2], p99 = calls[calls.size() * 99 / 100];

  hosting::host_shutdown_children();
  launcher.join();

  std::printf("host mode with real children (node bridge stand-in, tunnel stand-in)\n");
  std::printf("  launcher start on the setup step: %.3f ms\n", ms(spawn_cost));
  std::printf("  start until the bridge answers /healthz: %s\n", up ? (std::to_string(ms(to_health)) + " ms").c_str() : "never");
  std::printf("  host_status: p50 %.2f ms, p99 %.2f ms over %zu calls%s\n", p50, p99, calls.size(),
              all_ok ? "" : "  (SOME CALLS FAILED)");

  char first[160], second[160];
  std::snprintf(first, sizeof first, "%.0f ms (setup step pays %.2f ms)", ms(to_health), ms(spawn_cost));
  std::snprintf(second, sizeof second, "p99 %.2f ms (p50 %.2f ms; load %s)", p99, p50, novra::bench::load_average().c_str());
  novra::bench::record_figure("host mode: start until the bridge child answers /healthz", "< 1.5 s", first,
                              up && ms(to_health) < 1500);
  novra::bench::record_figure("host_status while the children run", "p99 < 5 ms", second, all_ok && p99 < 5);
  return 0;
}
