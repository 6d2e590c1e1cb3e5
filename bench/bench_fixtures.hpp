// What several benchmarks set up the same way: a registry entry as people
// have them, and a private HOME with the test build's stand-ins on PATH.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "model/agent.hpp"
#include "turns/turn_events.hpp"

namespace novra::bench {

inline model::Agent sample_agent(int i) {
  model::Agent a;
  a.id = "agent-" + std::to_string(i);
  a.name = "Агент номер " + std::to_string(i);
  a.role = "Помогает с задачами отдела продаж и пишет отчёты";
  a.model = "claude-sonnet-4";
  a.status = "active";
  a.avatarInitial = "А";
  a.color = "#4a90d9";
  a.connector.kind = i % 2 ? "ssh" : "local";
  a.connector.configDir = "/home/u/.claude-" + std::to_string(i);
  if (i % 2) a.connector.host = "mac.local";
  a.settings = {{"voice", true}, {"office", false}};
  return a;
}

// Makes a fresh folder "<name>-XXXXXX" under the system's temporary folder
// (or under NOVRA_BENCH_DIR, to measure a real disk), makes it HOME and puts
// the test build's stand-ins (the fake claude) first on PATH. Empty when the
// folder cannot be made.
inline std::filesystem::path enter_bench_home(const std::string& name) {
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path();
  if (const char* chosen = std::getenv("NOVRA_BENCH_DIR"); chosen && *chosen) base = chosen;
  std::string pattern = (base / (name + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  ::setenv("HOME", pattern.c_str(), 1);
  ::unsetenv("USERPROFILE");
  std::error_code ec;
  fs::path bin = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "test-bin";
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (path ? path : "")).c_str(), 1);
  return pattern;
}

// The whole run of a program whose benchmarks start turns: its benchmarks
// with HOME at a fresh folder (`home` is set to it), then the turn events'
// machinery stopped and the folder removed.
inline int run_turn_benchmarks(int argc, char** argv, const std::string& name, std::filesystem::path& home) {
  home = enter_bench_home(name);
  if (home.empty()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  turns::shutdown_turn_events();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}

}  // namespace novra::bench
