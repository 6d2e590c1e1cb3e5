// Dispatch overhead: round trips per second of a trivial synchronous and
// asynchronous command, and the latency of a trivial asynchronous command
// while 16 asynchronous bodies are blocked (goal: under 5 ms).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <semaphore>

#include "commands/dispatcher.hpp"
#include "platform/headless/headless_shell.hpp"

using namespace novra::commands;

namespace {

// One-shot barrier: every pass blocks until release sets open, after which all current and later
// passes return at once until open is set false again.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void pass() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// Shared by every "blocked" body in all benchmarks, so each benchmark that parks bodies sets open
// back to false before issuing its calls.
Gate gate;
// Raised by each "blocked" body just before it waits, so reaching 16 means all 16 are parked in
// the gate.
std::atomic<int> blocked_now{0};

// Built once on first use and shared by every dispatcher constructed here.
const std::vector<Command>& table() {
  static const std::vector<Command> t = [] {
    using enum Mode;
    return std::vector<Command>{
        row("trivial_sync", Sync, {"n"}, [](std::uint32_t n) { return Json(n); }),
        row("trivial_async", Async, {"n"}, [](std::uint32_t n) { return Json(n); }),
        row("blocked", Async, {}, [] {
          ++blocked_now;
          gate.pass();
          return Json(nullptr);
        }),
    };
  }();
  return t;
}

// Sends one call and blocks until its respond runs; done lives in this frame and is captured by
// reference, which stays valid because the function returns only after acquire.
void round_trip(Dispatcher& d, const char* name) {
  std::binary_semaphore done(0);
  Call c;
  c.name = name;
  c.args = {{"n", 1}};
  c.respond = [&](Answer) { done.release(); };
  d.call(std::move(c));
  done.acquire();
}

void BM_TrivialSync(benchmark::State& state) {
  novra::platform::HeadlessShell shell;
  Dispatcher d(shell, table());
  // One iteration is one full round trip, so items per second read as round trips per second.
  for (auto _ : state) round_trip(d, "trivial_sync");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrivialSync)->UseRealTime();

void BM_TrivialAsync(benchmark::State& state) {
  novra::platform::HeadlessShell shell;
  Dispatcher d(shell, table());
  for (auto _ : state) round_trip(d, "trivial_async");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrivialAsync)->UseRealTime();

void BM_TrivialAsyncWith16Blocked(benchmark::State& state) {
  novra::platform::HeadlessShell shell;
  Dispatcher d(shell, table());
  // The gate was released by any earlier run, so it is closed again before the blocked calls go
  // out.
  gate.open = false;
  blocked_now = 0;
  for (int i = 0; i < 16; ++i) {
    Call c;
    c.name = "blocked";
    c.respond = [](Answer) {};
    d.call(std::move(c));
  }
  while (blocked_now.load() < 16) std::this_thread::yield();
  for (auto _ : state) round_trip(d, "trivial_async");
  state.SetItemsProcessed(state.iterations());
  // Released only after timing, so the 16 bodies stay blocked for every measured call; wait_idle
  // then lets them finish before the dispatcher and shell leave scope.
  gate.release();
  d.wait_idle();
}
BENCHMARK(BM_TrivialAsyncWith16Blocked)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The first trivial call after 16 bodies blocked, on a fresh dispatcher:
// includes starting a new worker thread.
void BM_FirstAsyncAfter16Blocked(benchmark::State& state) {
  for (auto _ : state) {
    // Building the shell and dispatcher and parking 16 bodies is left out, so only the round trip
    // is timed.
    state.PauseTiming();
    novra::platform::HeadlessShell shell;
    auto d = std::make_unique<Dispatcher>(shell, table());
    gate.open = false;
    blocked_now = 0;
    for (int i = 0; i < 16; ++i) {
      Call c;
      c.name = "blocked";
      c.respond = [](Answer) {};
      d->call(std::move(c));
    }
    while (blocked_now.load() < 16) std::this_thread::yield();
    state.ResumeTiming();
    round_trip(*d, "trivial_async");
    state.PauseTiming();
    // Released before reset so the 16 bodies can return while the dispatcher is torn down.
    gate.release();
    d.reset();
    state.ResumeTiming();
  }
}
// Fixed at 50 because each iteration builds a fresh dispatcher and parks 16 bodies.
BENCHMARK(BM_FirstAsyncAfter16Blocked)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
