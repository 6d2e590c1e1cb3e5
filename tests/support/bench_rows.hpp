// What the benchmark programs under bench/ share: the machine's load beside
// their figures, and the summary rows
//   ROW|<figure>|<goal>|<measured>|<met>
// written to build/bench-results/<name>.rows (beside build/bench/, where the
// programs live) for the lead's table.
#pragma once

#include <string>
#include <vector>

namespace novra::test {

// "1.23 4.56 7.89" (1, 5 and 15 minutes), or "?".
std::string load_average();

// Prints each row and writes them, one a line, to <results>/<name>.rows.
void write_bench_rows(const std::string& name, const std::vector<std::string>& rows);

}  // namespace novra::test
