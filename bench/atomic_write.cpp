// Cost of one crash-safe save against the bare minimum that any durable
// replace needs (write, fsync, rename of the same bytes). Every agent list and
// history save pays it on the caller's thread; the goal is within 1.2x of the
// bare replace. Prints p50 and p99 per save and the ratios; asserts nothing.
//
// Writes into $NOVRA_BENCH_DIR when set (to measure a real disk), else into a
// fresh folder under the system's temporary folder, which may be memory-backed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_results.hpp"
#include "shell/atomic_write.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_dir;
// p50 and p99 in microseconds by (variant, size).
std::map<std::pair<std::string, long>, std::pair<double, double>> g_results;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// What a careful hand-written replace does, and no more. With `sync_folder`
// it also flushes the folder entry, as a replace that survives power loss must.
bool bare_replace(const fs::path& target, const std::string& bytes, bool sync_folder) {
  fs::path temp = target;
  temp += ".bare";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (ok && sync_folder) {
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
  }
  return ok;
}

enum Variant { kBare, kBareDurable, kAtomic };
const char* const kVariantNames[] = {"bare", "bare+dirsync", "atomic"};

template <Variant V>
void BM_Save(benchmark::State& state) {
  const long size = state.range(0);
  const std::string bytes(static_cast<size_t>(size), 'x');
  const fs::path target = g_dir / (std::string(kVariantNames[V]) + "-" + std::to_string(size) + ".json");
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = V == kAtomic ? novra::write_file_atomic(target, bytes).has_value()
                           : bare_replace(target, bytes, V == kBareDurable);
    auto took = std::chrono::steady_clock::now() - start;
    if (!ok) {
      state.SkipWithError("save failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  double p50 = percentile(micros, 0.50), p99 = percentile(micros, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  g_results[{kVariantNames[V], size}] = {p50, p99};
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_Save<kBare>)->Name("BareReplace/1KiB")->Arg(1 << 10)->Iterations(1000)->Apply(sizes);
BENCHMARK(BM_Save<kBareDurable>)->Name("BareReplaceDirSync/1KiB")->Arg(1 << 10)->Iterations(1000)->Apply(sizes);
BENCHMARK(BM_Save<kAtomic>)->Name("AtomicWrite/1KiB")->Arg(1 << 10)->Iterations(1000)->Apply(sizes);
BENCHMARK(BM_Save<kBare>)->Name("BareReplace/1MiB")->Arg(1 << 20)->Iterations(200)->Apply(sizes);
BENCHMARK(BM_Save<kBareDurable>)->Name("BareReplaceDirSync/1MiB")->Arg(1 << 20)->Iterations(200)->Apply(sizes);
BENCHMARK(BM_Save<kAtomic>)->Name("AtomicWrite/1MiB")->Arg(1 << 20)->Iterations(200)->Apply(sizes);
BENCHMARK(BM_Save<kBare>)->Name("BareReplace/10MiB")->Arg(10 << 20)->Iterations(40)->Apply(sizes);
BENCHMARK(BM_Save<kBareDurable>)->Name("BareReplaceDirSync/10MiB")->Arg(10 << 20)->Iterations(40)->Apply(sizes);
BENCHMARK(BM_Save<kAtomic>)->Name("AtomicWrite/10MiB")->Arg(10 << 20)->Iterations(40)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  bool own_dir = false;
  if (const char* chosen = std::getenv("NOVRA_BENCH_DIR"); chosen && *chosen) {
    g_dir = chosen;
  } else {
    std::string pattern = (fs::temp_directory_path() / "novra-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    g_dir = pattern;
    own_dir = true;
  }
  // The writer may log; keep that away from the real profile folder.
  ::setenv("HOME", g_dir.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The writer also flushes the folder after the rename (so a power loss
  // cannot undo a save that was reported done); the second ratio compares it
  // with a bare replace that pays the same flush.
  std::printf("\nsave cost per call (goal: atomic within 1.2x of bare write+fsync+rename)\n");
  std::printf("%-6s %11s %11s %11s %11s %11s %11s %9s %9s %9s %9s\n", "size", "atomic p50", "bare p50",
              "+dir p50", "atomic p99", "bare p99", "+dir p99", "p50 x", "p99 x", "p50 x+dir", "p99 x+dir");
  for (auto [size, label] : {std::pair{1L << 10, "1KiB"}, {1L << 20, "1MiB"}, {10L << 20, "10MiB"}}) {
    auto a = g_results.find({"atomic", size});
    auto b = g_results.find({"bare", size});
    auto d = g_results.find({"bare+dirsync", size});
    if (a == g_results.end() || b == g_results.end() || d == g_results.end()) continue;
    auto [a50, a99] = a->second;
    auto [b50, b99] = b->second;
    auto [d50, d99] = d->second;
    std::printf("%-6s %9.0fus %9.0fus %9.0fus %9.0fus %9.0fus %9.0fus %8.2fx %8.2fx %8.2fx %8.2fx\n", label, a50,
                b50, d50, a99, b99, d99, a50 / b50, a99 / b99, a50 / d50, a99 / d99);
    if (size >= (1L << 20)) {
      char measured[96];
      std::snprintf(measured, sizeof measured, "%.2fx (%.0f us / %.0f us, p50)", a50 / d50, a50, d50);
      novra::bench::record_figure(std::string("atomic write of ") + label + " vs a bare replace with the same fsyncs",
                                  "<= 1.2x", measured, a50 / d50 <= 1.2);
    }
  }
  if (own_dir) {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  }
  return 0;
}
