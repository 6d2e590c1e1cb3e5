// Status of 20 SSH agents on one machine (a loopback sshd), asked the way the
// front end asks: one agent after another, through agent_status.
//   before: one ssh run of its own per agent (connect, authenticate, run)
//   after:  the status rounds on a shared connection
// Goal: the 20 asks take at most 5 s (median of the rounds). Prints the load
// average beside the figures and adds them to the table of `make bench`.
// Everything happens under a temporary HOME; nothing is left running.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/registry.hpp"
#include "agents/remote_scripts.hpp"
#include "agents/ssh_run.hpp"
#include "agents/ssh_shared.hpp"
#include "agents/status.hpp"
#include "bench_results.hpp"
#include "support/ssh_rig.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace novra::agents;
using Clock = std::chrono::steady_clock;
using novra::bench::load_average;

constexpr int kAgents = 20;
constexpr int kRounds = 5;
constexpr double kGoalSeconds = 5.0;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <class F>
double seconds_of(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  novra::test::TempHome home;
  auto rig = novra::test::SshRig::start({.dir = home.path() / "rig"});
  if (!rig) {
    std::fprintf(stderr, "ssh_status: %s\n", rig.error().c_str());
    return 1;
  }
  (*rig)->use_on_path();
  std::vector<Agent> agents;
  for (int i = 0; i < kAgents; ++i) {
    auto cfg = (*rig)->remote_home() / (".claude-" + std::to_string(i));
    fs::create_directories(cfg / "projects");
    Agent a;
    a.id = "agent-" + std::to_string(i);
    a.name = "Агент " + std::to_string(i);
    a.connector = Connector{.kind = "ssh", .configDir = cfg.string(), .host = "127.0.0.1",
                            .port = (*rig)->port(), .user = (*rig)->user(),
                            .keyPath = (*rig)->client_key().string()};
    agents.push_back(a);
  }
  {
    std::lock_guard lock(agents_lock());
    if (!save_agents(agents)) return 1;
  }
  (*rig)->start_claude_in_tmux("s0", agents[0].connector.configDir.value());
  bool all_answered = true;

  // Before: each agent's status script in an ssh run of its own.
  std::vector<double> before;
  for (int round = 0; round < 3; ++round)
    before.push_back(seconds_of([&] {
      for (const auto& a : agents) {
        novra::SshAddress address{.host = a.connector.host, .port = a.connector.port,
                                  .user = a.connector.user, .key_path = a.connector.keyPath};
        auto plan = novra::ssh_base_args(address, remote_status_script(*a.connector.configDir));
        if (!plan) {
          all_answered = false;
          continue;
        }
        auto run = novra::ssh_run_with_timeout(*plan, 15);
        if (!run || run->exit_code != 0) all_answered = false;
      }
    }));
  std::string load_before = novra::bench::load_average();

  // After: the front end's asks, one after another.
  std::vector<double> after;
  for (int round = 0; round < kRounds; ++round)
    after.push_back(seconds_of([&] {
      for (const auto& a : agents) {
        auto s = agent_status(a.id);
        if (!s || s->status == "no-connection") all_answered = false;
      }
    }));
  std::string load_after = novra::bench::load_average();
  novra::close_shared_ssh_connections();

  double b = median(before), m = median(after);
  std::printf("status of %d SSH agents on one loopback sshd, one ask after another\n", kAgents);
  std::printf("  before (a connection per agent): median %.2f s of 3   load %s\n", b, load_before.c_str());
  std::printf("  after (shared connection, one run per machine): median %.2f s of %d, first %.2f s   load %s\n",
              m, kRounds, after.front(), load_after.c_str());
  if (!all_answered) std::printf("  SOME ASKS FAILED\n");

  char measured[160];
  std::snprintf(measured, sizeof measured, "%.2f s (before %.2f s; load %s)", m, b, load_after.c_str());
  novra::bench::record_figure("status of 20 SSH agents on one host (loopback sshd)", "≤ 5 s", measured,
                              all_answered && m <= kGoalSeconds);
  return 0;
}
