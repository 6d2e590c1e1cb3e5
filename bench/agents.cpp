// Agent registry, status and discovery against their goals:
//   list_agents with 500 agents                         goal < 10 ms
//   (the status of SSH agents: bench/ssh_status.cpp)
//   local discovery over 20 folders × 2,000 sessions    goal < 500 ms
// Everything happens under a temporary HOME; prints, asserts nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agents/discovery.hpp"
#include "bench_fixtures.hpp"
#include "agents/registry.hpp"
#include "agents/ssh_run.hpp"
#include "agents/status.hpp"
#include "support/ssh_rig.hpp"

namespace {

namespace fs = std::filesystem;
using namespace novra::agents;

// A fresh HOME for one benchmark, removed afterwards.
struct Home {
  // The temporary folder made by mkdtemp, which is HOME for as long as this object lives.
  fs::path dir;
  // HOME as it was before construction, put back by the destructor.
  std::string old;
  Home() {
    std::string pattern = (fs::temp_directory_path() / "novra-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string's own buffer, which is why it gets data() and
    // not a copy.
    dir = ::mkdtemp(pattern.data());
    if (const char* h = std::getenv("HOME")) old = h;
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~Home() {
    ::setenv("HOME", old.c_str(), 1);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

using novra::bench::sample_agent;

// The 500 agents are saved once, before timing starts, so each timed iteration measures only
// list_agents reading them back.
void BM_ListAgents500(benchmark::State& state) {
  Home home;
  std::vector<Agent> agents;
  for (int i = 0; i < 500; ++i) agents.push_back(sample_agent(i));
  {
    // The registry lock is held only around the save and is released when this block ends, before
    // the timed loop.
    std::lock_guard lock(agents_lock());
    if (!save_agents(agents)) state.SkipWithError("save failed");
  }
  for (auto _ : state) {
    auto list = list_agents();
    // The size check catches a read that succeeds but returns fewer agents than were saved.
    if (!list || list->size() != 500) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetLabel("goal < 10 ms");
}
BENCHMARK(BM_ListAgents500)->Unit(benchmark::kMillisecond);

// Builds 20 config folders under HOME, each with settings.json, CLAUDE.md and 2,000 one-line
// session files, so every discovery pass walks 40,000 session files and must still find exactly 20
// agents.
void BM_LocalDiscovery20x2000(benchmark::State& state) {
  Home home;
  for (int f = 0; f < 20; ++f) {
    auto cfg = home.dir / (".claude-agent" + std::to_string(f));
    fs::create_directories(cfg / "projects" / "p");
    // Each std::ofstream here is a temporary, so every file is written and closed by the end of
    // its statement.
    std::ofstream(cfg / "settings.json") << "{}";
    std::ofstream(cfg / "CLAUDE.md") << "# Роль агента " << f << "\n";
    for (int s = 0; s < 2000; ++s)
      std::ofstream(cfg / "projects" / "p" / ("s" + std::to_string(s) + ".jsonl"))
          << "{\"model\":\"claude-sonnet-4\"}\n";
  }
  for (auto _ : state) {
    auto list = discover_local_agents();
    if (list.size() != 20) state.SkipWithError("discovery found the wrong number");
    benchmark::DoNotOptimize(list);
  }
  state.SetLabel("goal < 500 ms");
}
BENCHMARK(BM_LocalDiscovery20x2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
