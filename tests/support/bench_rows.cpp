/*
 * Gives the machine's load averages as text and writes benchmark summary rows, one a line, to
 * <name>.rows in bench-results, echoing each row to standard output.
 */
#include "support/bench_rows.hpp"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace novra::test {

namespace fs = std::filesystem;

namespace {

fs::path results_dir() {
  // The programs live in build/bench/.
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("bench-results") : self.parent_path().parent_path() / "bench-results";
}

}  // namespace

std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

void write_bench_rows(const std::string& name, const std::vector<std::string>& rows) {
  std::error_code ec;
  fs::create_directories(results_dir(), ec);
  // Errors from create_directories are ignored. If the folder cannot be made, the stream fails to
  // open and writes to it do nothing, but the rows are still printed.
  std::ofstream out(results_dir() / (name + ".rows"));
  for (const auto& r : rows) {
    std::printf("%s\n", r.c_str());
    out << r << "\n";
  }
}

}  // namespace novra::test
