/*
 * Formats the machine's 1-, 5- and 15-minute load averages. Benchmark summary rows are printed and
 * also saved to bench-results beside the folder that holds the running program.
 */
#include "support/bench_report.hpp"

#include <stdlib.h>

#include <cstdio>
#include <fstream>

namespace novra::test {

std::string load_average_text() {
  double load[3] = {0, 0, 0};
  // getloadavg returns how many samples it filled; anything short of all three gives "?".
  if (::getloadavg(load, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

std::filesystem::path bench_results_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A program at build/bench/<program> resolves to build/bench-results. If /proc/self/exe cannot
  // be read, the relative "bench-results" in the working folder is used.
  return ec ? std::filesystem::path("bench-results") : self.parent_path().parent_path() / "bench-results";
}

void write_bench_rows(const std::string& name, const std::vector<std::string>& rows) {
  std::error_code ec;
  std::filesystem::create_directories(bench_results_dir(), ec);
  std::ofstream file(bench_results_dir() / (name + ".rows"));
  for (const auto& row : rows) {
    std::printf("%s\n", row.c_str());
    file << row << "\n";
  }
}

}  // namespace novra::test
