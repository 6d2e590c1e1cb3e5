// What the benchmark programs that check a goal print beside their figures:
// the machine's load, and the summary rows
//   ROW|<figure>|<goal>|<measured>|<met>
// that are also written to build/bench-results/<name>.rows.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace novra::bench {

// "1.23 0.98 0.75", or "?" when the system does not tell.
inline std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// build/bench-results (the programs live in build/bench/).
inline std::filesystem::path results_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("bench-results") : self.parent_path().parent_path() / "bench-results";
}

// Prints the rows and writes them to <results_dir>/<name>.rows.
inline void write_rows(const std::string& name, const std::vector<std::string>& rows) {
  std::error_code ec;
  std::filesystem::create_directories(results_dir(), ec);
  std::ofstream out(results_dir() / (name + ".rows"));
  for (const auto& row : rows) {
    std::printf("%s\n", row.c_str());
    out << row << "\n";
  }
}

}  // namespace novra::bench
