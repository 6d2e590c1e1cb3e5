// Merging a bridge history into a local one, as a full sync does it:
//   2,000 entries into the same 2,000 local messages     goal < 20 ms
//   2,000 entries into 2,000 local messages, none alike  (worst case) goal < 2 s
// Values only: no files, no requests. Prints, asserts nothing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "conversations/history_entries.hpp"

namespace {

namespace nc = novra::conversations;

std::string stamp(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-01-%02dT%02d:%02d:%02dZ", 1 + i / 1440 % 28, i / 60 % 24, i % 60, i % 60);
  return buf;
}

std::vector<nc::BridgeHistoryEntry> entries(int n, const std::string& prefix) {
  std::vector<nc::BridgeHistoryEntry> out;
  for (int i = 0; i < n; ++i) {
    nc::BridgeHistoryEntry e;
    e.role = i % 2 ? "agent" : "user";
    e.text = prefix + " сообщение номер " + std::to_string(i) + " с обычным текстом средней длины";
    e.rawTs = stamp(i);
    e.ts = nc::display_time_of(e.rawTs);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<novra::model::Message> local_of(const std::vector<nc::BridgeHistoryEntry>& list, bool with_server_ts) {
  std::vector<novra::model::Message> out;
  for (const auto& e : list) {
    novra::model::Message m;
    m.role = e.role;
    m.text = e.text;
    m.ts = e.ts;
    if (with_server_ts) m.serverTs = e.rawTs;
    out.push_back(std::move(m));
  }
  return out;
}

nc::FetchedFile no_files(const nc::BridgeHistoryFile&) { return {}; }

void BM_MergeSameHistory(benchmark::State& state) {
  auto bridge = entries(static_cast<int>(state.range(0)), "общий");
  auto local = local_of(bridge, state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(nc::merge_bridge_entries(local, bridge, no_files));
}
BENCHMARK(BM_MergeSameHistory)->Args({2000, 0})->Args({2000, 1})->Unit(benchmark::kMillisecond);

void BM_MergeNothingAlike(benchmark::State& state) {
  auto bridge = entries(static_cast<int>(state.range(0)), "мост");
  auto local = local_of(entries(static_cast<int>(state.range(0)), "здесь"), false);
  for (auto _ : state) benchmark::DoNotOptimize(nc::merge_bridge_entries(local, bridge, no_files));
}
BENCHMARK(BM_MergeNothingAlike)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
