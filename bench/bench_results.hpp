// The figures a benchmark holds against a goal, kept for the one table that
// `make bench` prints at its end (scripts/bench-table).
//
// Every program appends its rows to build/bench-results/<program>.tsv (or to
// the folder named by NOVRA_BENCH_RESULTS), one row a line, fields separated
// by tabs:
//   figure   goal   measured   met   load
// `met` is "yes", "no" or "-" (a figure shown for reference, without a goal);
// `load` is the one-minute load average when the figure was measured, so a
// figure taken on a busy machine can be told from a slow one. A program that
// measures something new adds rows with record_figure; nothing else needs to
// know about it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace novra::bench {

// The one-minute load average, as /proc/loadavg gives it ("?" when unknown).
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  if (!(in >> first)) return "?";
  return first;
}

inline std::filesystem::path results_dir() {
  if (const char* chosen = std::getenv("NOVRA_BENCH_RESULTS"); chosen && *chosen) return chosen;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // build/bench/bench_x -> build/bench-results
  return exe.parent_path().parent_path() / "bench-results";
}

// Appends one row and prints it, so a run by hand shows it too.
inline void record_figure(std::string_view figure, std::string_view goal, std::string_view measured,
                          std::optional<bool> met) {
  std::string load = load_average();
  std::string verdict = met ? (*met ? "yes" : "no") : "-";
  std::printf("[figure] %.*s: %.*s (goal %.*s, met: %s, load %s)\n", static_cast<int>(figure.size()),
              figure.data(), static_cast<int>(measured.size()), measured.data(), static_cast<int>(goal.size()),
              goal.data(), verdict.c_str(), load.c_str());
  std::fflush(stdout);
  std::error_code ec;
  auto dir = results_dir();
  std::filesystem::create_directories(dir, ec);
  std::error_code name_ec;
  std::string program = std::filesystem::read_symlink("/proc/self/exe", name_ec).filename().string();
  if (program.empty()) program = "bench";
  std::ofstream out(dir / (program + ".tsv"), std::ios::app);
  auto clean = [](std::string_view s) {
    std::string t(s);
    for (char& c : t)
      if (c == '\t' || c == '\n') c = ' ';
    return t;
  };
  out << clean(figure) << '\t' << clean(goal) << '\t' << clean(measured) << '\t' << verdict << '\t' << load << '\n';
}

// A number with a unit, for the measured column ("12.3 ms").
inline std::string figure_text(double value, std::string_view unit, int decimals = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f %.*s", decimals, value, static_cast<int>(unit.size()), unit.data());
  return buf;
}

}  // namespace novra::bench
