// What the benchmark programs that check a goal share: the load average
// printed beside their figures, and the summary row
//   ROW|<figure>|<goal>|<measured>|<met>
// printed and written to build/bench-results/<name>.rows.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace novra::bench {

inline std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// build/bench-results, beside build/bench where the programs live.
inline std::filesystem::path results_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("bench-results") : self.parent_path().parent_path() / "bench-results";
}

inline void write_row(const std::string& name, const std::string& figure, const std::string& goal,
                      const std::string& measured, bool met) {
  const std::string row = "ROW|" + figure + "|" + goal + "|" + measured + "|" + (met ? "yes" : "no");
  std::printf("%s\n", row.c_str());
  std::error_code ec;
  std::filesystem::create_directories(results_dir(), ec);
  std::ofstream(results_dir() / (name + ".rows")) << row << "\n";
}

}  // namespace novra::bench
