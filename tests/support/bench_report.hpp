// What the benchmarks under bench/ print beside their figures and where
// they leave their summary rows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace novra::test {

// The load averages of 1, 5 and 15 minutes as "1.23 0.98 0.75" ("?" when
// unknown): a figure taken on a busy machine says so.
std::string load_average_text();

// build/bench-results, beside the build/bench/ folder the program runs from.
std::filesystem::path bench_results_dir();

// Writes the rows ("ROW|figure|goal|measured|met") to
// build/bench-results/<name>.rows, one a line, and prints them.
void write_bench_rows(const std::string& name, const std::vector<std::string>& rows);

}  // namespace novra::test
