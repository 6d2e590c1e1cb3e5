// Throughput and latency of the bridge request path and the live stream,
// against the loopback fake bridge. Prints figures; asserts nothing.
//
//   bench_bridge_http   (rps, p50/p99 of bridge_json_call; live frames/s and
//                        resident memory after 100,000 frames)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "bridge/bridge_live.hpp"
#include "bridge/bridge_requests.hpp"
#include "http/client.hpp"
#include "platform/shell.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_home.hpp"

namespace nb = novra::bridge;
using namespace std::chrono;

namespace {

// Resident memory in KiB, taken from the VmRSS line of /proc/self/status; stol skips the spaces
// after the prefix and stops at " kB". Returns 0 when the line is missing.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Collects one wall time per request. report sorts the samples, takes the middle one as p50 and
// index size*99/100 as p99, clamped to the last sample; with 2,000 samples p99 is index 1980. rps
// divides the count by the summed request time, so it is sequential throughput that leaves out the
// loop's own overhead.
struct Latencies {
  std::vector<double> ms;
  void report(benchmark::State& state) {
    // With no samples, no counters are set.
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    double total = 0;
    for (double v : ms) total += v;
    state.counters["rps"] = total > 0 ? static_cast<double>(ms.size()) / (total / 1000.0) : 0;
  }
};

// bridge_json_call as the account commands use it: session read, token
// check, one new connection per request (the shared clients keep none).
void BM_BridgeJsonCall(benchmark::State& state) {
  novra::test::TempHome home;
  novra::test::FakeBridge bridge;
  bridge.route("GET", "/api/agents/a1/history", {.body = R"({"messages":[{"role":"agent","text":"привет"}]})"});
  // session.json in the data folder gives the bridge URL and session token that the request path
  // reads for each call.
  novra::test::write_file(home.data_dir() / "session.json",
                          nlohmann::json{{"bridgeUrl", bridge.base_url()}, {"sessionToken", "s1"}}.dump(2));
  // Every iteration asks for the same route, so the measured time is the request path and not the
  // answer size.
  std::string url = bridge.base_url() + "/api/agents/a1/history";
  Latencies lat;
  for (auto _ : state) {
    auto t0 = steady_clock::now();
    auto r = nb::bridge_json_call("GET", url, std::nullopt, false);
    // The sample is recorded before the result is checked, so a failed call still adds its time.
    lat.ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().c_str());
  }
  lat.report(state);
}
BENCHMARK(BM_BridgeJsonCall)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The same exchange on a client that keeps its connection (keep-alive).
void BM_ClientKeepAlive(benchmark::State& state) {
  novra::test::FakeBridge bridge;
  bridge.route("GET", "/api/x", {.body = R"({"ok":true})"});
  // reuse_connections keeps one connection for all 5,000 sends, so comparing this with
  // BM_BridgeJsonCall shows what a new connection per request costs.
  novra::http::Client client(novra::http::ClientOptions{.reuse_connections = true});
  novra::http::Request r;
  r.url = bridge.base_url() + "/api/x";
  r.timeout = seconds(5);
  Latencies lat;
  for (auto _ : state) {
    auto t0 = steady_clock::now();
    auto out = client.send(r);
    lat.ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (!out) state.SkipWithError(out.error().message.c_str());
  }
  lat.report(state);
}
BENCHMARK(BM_ClientKeepAlive)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Counts emitted events and their payload bytes. Both counters are atomic because the benchmark
// thread polls count while emit is running.
class CountingShell : public novra::platform::Shell {
 public:
  void emit(std::string_view, std::string_view payload, std::string_view) override {
    bytes += payload.size();
    ++count;
  }
  std::atomic<long> count{0};
  std::atomic<long> bytes{0};
};

// Live frames from the stream to window events.
void BM_LiveFrames(benchmark::State& state) {
  const int frames = 100000;
  novra::test::TempHome home;
  novra::test::FakeBridge bridge;
  std::vector<novra::test::StreamStep> steps;
  std::string chunk;
  for (int i = 0; i < frames; ++i) {
    chunk += "event: message\ndata: {\"seq\":" + std::to_string(i) + ",\"text\":\"кадр\"}\n\n";
    // Frames are sent 500 per stream step with no delay, so 100,000 frames become 200 steps.
    // 100,000 is a multiple of 500, so nothing is left over in chunk.
    if (i % 500 == 499) {
      steps.push_back({std::move(chunk), milliseconds(0)});
      chunk.clear();
    }
  }
  bridge.route("GET", "/api/agents/a1/live", {.stream = steps, .hold_open = true});
  novra::test::write_file(home.data_dir() / "session.json",
                          nlohmann::json{{"bridgeUrl", bridge.base_url()}, {"sessionToken", "s1"}}.dump(2));
  // Taken after the 100,000-frame script is built, so rss_kib_growth counts only what the
  // subscription adds.
  long rss_before = rss_kib();
  for (auto _ : state) {
    CountingShell shell;
    auto t0 = steady_clock::now();
    (void)nb::bridge_live_subscribe(shell, "a1", std::nullopt);
    while (shell.count.load() < frames + 1 && steady_clock::now() - t0 < seconds(60)) std::this_thread::sleep_for(milliseconds(1));
    // secs covers the whole wait above. That wait ends once more than frames events have arrived,
    // or after 60 s, so a stalled stream still reports a rate.
    double secs = duration<double>(steady_clock::now() - t0).count();
    nb::bridge_live_unsubscribe();
    state.counters["frames_per_s"] = static_cast<double>(shell.count.load()) / secs;
    state.counters["rss_kib_after"] = static_cast<double>(rss_kib());
    // rss_kib is read a second time here, separately from rss_kib_after.
    state.counters["rss_kib_growth"] = static_cast<double>(rss_kib() - rss_before);
    while (nb::live_threads_running() > 0) std::this_thread::sleep_for(milliseconds(10));
  }
}
// A single iteration is enough, because one pass already streams all 100,000 frames.
BENCHMARK(BM_LiveFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
