// Costs of a turn: how fast a streamed piece reaches the window, what the
// live state costs for a long answer, what one turn costs in history work
// for long histories, and whether many turns at once all finish cleanly.
// Runs in a temporary HOME with the fake claude of the test build.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_fixtures.hpp"
#include "platform/shell.hpp"
#include "turns/exchange.hpp"
#include "turns/history.hpp"
#include "turns/live_state.hpp"
#include "turns/runner.hpp"
#include "turns/turn_events.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace novra;

namespace {

// Root under which add_agents writes each agent's config dir and agents.json; main hands it to
// run_turn_benchmarks.
fs::path g_home;

// Latencies are this clock's reading minus the number a delta starts with, so that number must
// also be CLOCK_MONOTONIC nanoseconds.
long long mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 3 s and 250 ns gives 3000000250.
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Records delivery times of deltas and counts "chat-done" per request.
class TimingShell : public platform::Shell {
 public:
  // Only deltas whose text starts with a digit count: std::stoll reads the leading number, so a
  // delta "5000000 ..." received at 5200000 ns adds 200000 ns. Malformed JSON parses to a
  // discarded value and is skipped without throwing.
  void emit(std::string_view name, std::string_view payload, std::string_view) override {
    long long now = mono_ns();
    // The mutex is there because emit may be called from the turns' own threads while wait_dones
    // reads dones.
    std::lock_guard lock(mu);
    if (name == "chat-delta") {
      json p = json::parse(payload, nullptr, false);
      if (p.is_object()) {
        std::string d = p.value("delta", "");
        if (!d.empty() && d[0] >= '0' && d[0] <= '9') latencies.push_back(now - std::stoll(d));
      }
    } else if (name == "chat-done") {
      ++dones;
    }
  }
  std::mutex mu;
  std::vector<long long> latencies;
  int dones = 0;
};

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

// Replaces agents.json on every call with n agents, ids a0 to a(n-1), each with its own config dir
// holding the same scenario.
void add_agents(int n, const json& scenario) {
  json agents = json::array();
  for (int i = 0; i < n; ++i) {
    fs::path dir = g_home / ("cfg" + std::to_string(i));
    write(dir / "scenario.json", scenario.dump());
    agents.push_back({{"id", "a" + std::to_string(i)}, {"name", "a"}, {"role", ""}, {"model", "m"},
                      {"status", ""}, {"avatarInitial", "A"}, {"color", ""},
                      {"connector", {{"kind", "local"}, {"configDir", dir.string()}}}});
  }
  write(g_home / ".novra-agents" / "agents.json", agents.dump());
}

// Gives up waiting for the "chat-done" count after about 60000 × 1 ms and carries on without
// failing. It then waits with no limit until no streamed turn is still running, so the next
// benchmark starts with none in flight.
void wait_dones(TimingShell& shell, int n) {
  for (int i = 0; i < 60000; ++i) {
    {
      std::lock_guard lock(shell.mu);
      if (shell.dones >= n) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (turns::streamed_turns_running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The count includes the descriptor the iterator itself holds open; taking a difference of two
// counts cancels it out.
int open_fds() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Counts this process's children in state Z. A stat line reads "pid (comm) state ppid ...".
// Searching from the right for ')' copes with a comm that contains spaces or parentheses. Entries
// of /proc that are not processes have no stat, so getline fails and they are skipped.
int zombie_children() {
  int n = 0;
  std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string all;
    if (!std::getline(stat, all)) continue;
    auto paren = all.rfind(')');
    // Requires at least four more characters after ')': the space, the state, another space and a
    // ppid digit.
    if (paren == std::string::npos || paren + 4 >= all.size()) continue;
    std::istringstream rest(all.substr(paren + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == self) ++n;
  }
  return n;
}

void BM_TokenToEventLatency(benchmark::State& state) {
  const int deltas = 1000;
  for (auto _ : state) {
    TimingShell shell;
    add_agents(1, {{"steps", json::array({{{"stamped_lines", deltas}, {"interval_us", 4000}}})}});
    auto r = turns::chat_stream(shell, {"a0", "x"});
    if (!r) state.SkipWithError(r.error().c_str());
    wait_dones(shell, 1);
    auto lat = shell.latencies;
    std::sort(lat.begin(), lat.end());
    // If no stamped delta arrived, this iteration sets no counters.
    if (lat.empty()) continue;
    state.counters["p50_us"] = lat[lat.size() / 2] / 1000.0;
    // With 1000 latencies this is the element at index 990 of the sorted list.
    state.counters["p99_us"] = lat[lat.size() * 99 / 100] / 1000.0;
    state.counters["max_us"] = lat.back() / 1000.0;
    state.counters["deltas"] = static_cast<double>(lat.size());
  }
}
BENCHMARK(BM_TokenToEventLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bytes this process has handed to write() so far.
double written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string name;
  double value = 0;
  // /proc/self/io lines read as "name: value" pairs. The result is 0 if wchar is absent or the
  // file cannot be read.
  while (io >> name >> value)
    if (name == "wchar:") return value;
  return 0;
}

void BM_LiveStateLongAnswer(benchmark::State& state) {
  const int deltas = 5000;
  std::string piece = "слово и ещё слово ";  // a typical streamed piece
  for (auto _ : state) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    double written_before = written_bytes();
    std::string text;
    for (int i = 0; i < deltas; ++i) {
      // Each call gets the whole answer so far, not only the new piece. The cost therefore grows
      // with the answer's length, and that is what the counters show.
      text += piece;
      turns::live_turn_append("bench-live", "req", text, piece.size());
    }
    double bytes = written_bytes() - written_before;
    ::getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
      // Microseconds are added before dividing: 0.6 s plus 0.7 s of microseconds gives 1.3 s.
      return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    state.counters["written_MiB"] = bytes / (1024 * 1024);
    state.counters["cpu_ms"] = (cpu(after) - cpu(before)) * 1000;
    // The size is in bytes of UTF-8. Each Cyrillic letter takes two bytes, so this is larger than
    // the piece's letter count suggests.
    state.counters["answer_KiB"] = static_cast<double>(text.size()) / 1024;
  }
}
BENCHMARK(BM_LiveStateLongAnswer)->Iterations(1)->Unit(benchmark::kMillisecond);

// One turn's history work as the exchange door does it: the user's message
// and the reply, each one change of the history.
void BM_TurnHistoryCost(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<turns::Message> history;
  for (int i = 0; i < n; ++i)
    history.push_back({i % 2 ? "agent" : "user", "Сообщение номер " + std::to_string(i) + " с обычной длиной текста",
                       "2026-01-02 03:04", {}, std::nullopt, std::nullopt, std::nullopt});
  std::string key = "bench-history-" + std::to_string(n);
  (void)turns::save_history(key, history);
  for (auto _ : state) {
    (void)turns::record_user_message(key, turns::user_message("вопрос", {}, std::string("m"), "2026-01-02 03:05"));
    (void)turns::record_reply(key, turns::reply_message("ответ", {}, "", "2026-01-02 03:06"));
    // The n-message history is restored outside the timing, so each timed iteration starts from
    // exactly n messages.
    state.PauseTiming();
    (void)turns::save_history(key, history);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TurnHistoryCost)->Arg(1000)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_FiftyConcurrentTurns(benchmark::State& state) {
  const int turns_n = 50;
  for (auto _ : state) {
    TimingShell shell;
    json line = {{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", "кусок "}}}}}}};
    json steps = json::array();
    // Twenty lines with a 5 ms sleep after each means every turn lasts at least 100 ms.
    // Overlapping turns are therefore what keep wall_ms near that figure.
    for (int i = 0; i < 20; ++i) steps.push_back({{"line", line.dump()}}), steps.push_back({{"sleep_ms", 5}});
    add_agents(turns_n, {{"steps", steps}});
    int fds_before = open_fds();
    auto begin = std::chrono::steady_clock::now();
    // Every turn is started before any waiting is done. A turn that fails to start is not reported
    // here; it only shows as a lower "finished" count.
    for (int i = 0; i < turns_n; ++i) (void)turns::chat_stream(shell, {"a" + std::to_string(i), "x"});
    wait_dones(shell, turns_n);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    state.counters["finished"] = shell.dones;
    state.counters["wall_ms"] = ms;
    // Zombies are counted after every turn has stopped, so any left are children that were never
    // reaped.
    state.counters["zombies"] = zombie_children();
    state.counters["leaked_fds"] = open_fds() - fds_before;
  }
}
BENCHMARK(BM_FiftyConcurrentTurns)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A turn's "chat-done" repeats go to the shell the turn ran on, 12 s and
  // 35 s later; each benchmark's shell is gone by then, and a later
  // benchmark must not count them: here they never come due.
  turns::turn_events_testing::set_repeat_delays(std::chrono::hours(24), std::chrono::hours(24));
  return bench::run_turn_benchmarks(argc, argv, "novra-bench-turns", g_home);
}
