/*
 * Runs host mode's supervision loop on one dedicated thread. host_spawn_launcher starts that
 * thread once; Launcher::run initialises the host folder, writes agents.json for the bridge,
 * clears stale children, then runs a pass every pass_ms (5000 ms unless changed) until shutdown.
 * Each pass rereads host.json, restarts children that no longer match it, starts the bridge
 * (moving its port if another program holds it) and runs the tunnel only while the bridge lives.
 * Between passes bridge health is polled every 100 ms until the first confirmation, then every
 * second. host_mode_exit ends the children first and then joins the thread.
 */
#include "hosting/launcher.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "hosting/bridge_agents.hpp"
#include "hosting/bridge_health.hpp"
#include "hosting/child_start.hpp"
#include "hosting/children.hpp"
#include "hosting/host.hpp"
#include "hosting/stale_children.hpp"
#include "shell/app_log.hpp"
#include "shell/loopback_port.hpp"

namespace novra::hosting {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Atomic because the test hooks set it from another thread than the launcher that reads it.
std::atomic<long long>& pass_ms() {
  static std::atomic<long long> ms{5000};
  return ms;
}

class Launcher {
 public:
  void run() {
    auto first = host_ensure_init();
    if (!first) {
      app_log("host", "инициализация не удалась: " + first.error());
      return;
    }
    if (auto written = write_bridge_agents_json(); !written)
      app_log("host", "agents.json для моста не записан: " + written.error());
    host_kill_stale_child("запуск");

    // Starting at now makes the first pass run at once.
    auto next_pass = Clock::now();
    while (!host_shutting_down()) {
      if (Clock::now() >= next_pass) {
        auto pause = pass();
        if (!pause) return;
        next_pass = Clock::now() + *pause;
      }
      confirm_health();
      auto tick = confirmed_since_start_ ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(100);
      auto until_pass = std::chrono::duration_cast<std::chrono::milliseconds>(next_pass - Clock::now());
      // Sleeps until the tick or the next pass, whichever is sooner: tick 100 ms with the pass 40
      // ms away waits 40 ms; an overdue pass gives a negative value, clamped to zero.
      if (host_wait_shutdown(std::max(0ms, std::min(tick, until_pass)))) return;
    }
  }

 private:
  // One pass; the pause before the next, or nothing when the launcher ends.
  std::optional<std::chrono::milliseconds> pass() {
    const std::chrono::milliseconds interval(pass_ms().load());
    if (host_shutting_down()) return std::nullopt;
    auto state = read_host_state();
    // A missing or unparsable host.json triggers full initialisation, which may create a new
    // identity.
    if (!state) state = host_ensure_init();
    // Initialisation failed too: the next try comes after twice the interval, 10 s at the default.
    if (!state) return interval * 2;
    host_update_bridge_config(*state);
    follow_host_json(*state);
    bridge_step(*state);
    // Rechecked because bridge_step can take a while; no tunnel is started once the exit has
    // begun.
    if (host_shutting_down()) return std::nullopt;
    tunnel_step(*state);
    return interval;
  }

  // A child started with another identity or port than host.json now names
  // (a rotation by another process, a new identity, a port move) is
  // restarted with what host.json says.
  void follow_host_json(const model::HostState& state) {
    if (auto bridge = host_child_info(Slot::Bridge);
        bridge && (bridge->port != state.bridgePort || bridge->svcId != state.svcId ||
                   bridge->keyHash != state.keyHash)) {
      app_log("host", "host.json изменился — перезапускаю мост и издателя");
      // The tunnel stops first, so it is never left running without the bridge behind it.
      host_stop_child(Slot::Tunnel);
      host_stop_child(Slot::Bridge);
    }
    // keyHash is not compared for the tunnel; a key change reaches it through the bridge restart
    // above, which stops both.
    if (auto tunnel = host_child_info(Slot::Tunnel);
        tunnel && (tunnel->port != state.bridgePort || tunnel->svcId != state.svcId))
      host_stop_child(Slot::Tunnel);
  }

  void bridge_step(model::HostState& state) {
    if (host_child_alive(Slot::Bridge)) {
      last_bridge_failure_.reset();
      set_bridge_problem(std::nullopt);
      return;
    }
    // Our bridge is not running, yet something answers on its port: another program holds it.
    if (loopback_port_answers(state.bridgePort, std::chrono::milliseconds(300))) {
      // The relay must never reach a program that is not ours.
      host_stop_child(Slot::Tunnel);
      // The first two busy passes only report; the third moves the bridge. Passes 1 and 2 report,
      // pass 3 picks a new port. Any start attempt or failed move resets the count.
      if (busy_count_ < 2) {
        report_bridge_failure("порт " + std::to_string(state.bridgePort) +
                              " занят другой программой — мост не поднимаю");
        ++busy_count_;
        return;
      }
      auto port = pick_free_port();
      if (!port) {
        app_log("host", port.error());
        busy_count_ = 0;
        return;
      }
      app_log("host", "порт " + std::to_string(state.bridgePort) + " занят другой программой — мост переезжает на " +
                          std::to_string(*port));
      // move_port rereads host.json under HostLock, so a rotation made meanwhile by another
      // process is kept.
      auto moved = move_port(*port);
      if (!moved) {
        busy_count_ = 0;
        return;
      }
      // Updated in place so this pass's tunnel_step uses the new port.
      state = *moved;
    }
    // A fresh start needs a fresh confirmation, which puts the loop back on 100 ms ticks.
    confirmed_since_start_ = false;
    if (auto started = host_start_bridge(state); !started) {
      report_bridge_failure(started.error());
    } else {
      set_bridge_problem(std::nullopt);
    }
    busy_count_ = 0;
  }

  // Saves the new port under the host lock, on the host.json of the moment.
  std::optional<model::HostState> move_port(std::uint16_t port) {
    auto folder = host_dir();
    if (!folder) return std::nullopt;
    HostLock lock(*folder);
    auto state = read_host_state();
    if (!state) return std::nullopt;
    state->bridgePort = port;
    if (!write_host_state(*state)) return std::nullopt;
    return *state;
  }

  void report_bridge_failure(const std::string& text) {
    // Logged only when the text changes; the problem is set on every failure.
    if (last_bridge_failure_ != text) app_log("host", "мост не запущен: " + text);
    set_bridge_problem(text);
    last_bridge_failure_ = text;
  }

  void tunnel_step(const model::HostState& state) {
    if (!host_child_alive(Slot::Bridge)) {
      host_stop_child(Slot::Tunnel);
      return;
    }
    if (host_child_alive(Slot::Tunnel)) {
      last_tunnel_failure_.reset();
      return;
    }
    if (auto started = host_start_publisher(state); !started) {
      if (last_tunnel_failure_ != started.error()) app_log("host", "издатель не запущен: " + started.error());
      last_tunnel_failure_ = started.error();
    }
  }

  // Owner access needs a fresh confirmation that the bridge server we
  // started answers on the port it was started on.
  void confirm_health() {
    auto bridge = host_child_info(Slot::Bridge);
    // Only the held bridge on the port of the last successful start is checked; the health probe
    // has 800 ms.
    if (!bridge || bridge->port != host_bridge_port()) return;
    if (bridge_health(bridge->port, 800ms)) {
      record_owner_confirmation(bridge->pid, bridge->port);
      confirmed_since_start_ = true;
    }
  }

  std::optional<std::string> last_bridge_failure_;
  std::optional<std::string> last_tunnel_failure_;
  unsigned busy_count_ = 0;
  bool confirmed_since_start_ = false;
};

}  // namespace

void host_bridge_launch_thread_main() {
#ifdef NOVRA_TEST_HOOKS
  // A value that is not a number makes atoll return 0.
  if (const char* ms = std::getenv("NOVRA_TEST_HOST_PASS_MS"); ms && *ms) pass_ms().store(std::atoll(ms));
#endif
  Launcher().run();
  // The children die with this thread: let the exit path end them first.
  if (host_shutting_down()) host_wait_children_ended();
}

namespace {
// Never destroyed: a process that ends without the exit path must not
// trip over a thread object that is still joinable.
std::thread*& launcher_thread() {
  // Allocated with new and never deleted.
  static std::thread* thread = nullptr;
  return thread;
}
std::mutex& launcher_mu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void host_spawn_launcher() {
  std::lock_guard lock(launcher_mu());
  // A second call does nothing while a thread is recorded.
  if (launcher_thread()) return;
  try {
    launcher_thread() = new std::thread(host_bridge_launch_thread_main);
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

void host_mode_exit() {
  // Children are ended first so the thread's wait in host_wait_children_ended returns; joining is
  // skipped when called from the launcher thread itself, which would otherwise wait on itself.
  host_shutdown_children();
  std::lock_guard lock(launcher_mu());
  if (auto* thread = launcher_thread(); thread && thread->joinable() &&
                                        thread->get_id() != std::this_thread::get_id())
    thread->join();
}

#ifdef NOVRA_TEST_HOOKS
namespace testing {
void set_launcher_pass(std::chrono::milliseconds pass) { pass_ms().store(pass.count()); }
}  // namespace testing
#endif

}  // namespace novra::hosting
