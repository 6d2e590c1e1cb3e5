// Helpers shared by the record tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace novra::model::test {

inline std::string golden_path(const std::string& name) {
  std::string path(NOVRA_SOURCE_DIR);
  path.append("/tests/model/golden/").append(name);
  return path;
}

inline std::string read_golden(const std::string& name) {
  std::ifstream in(golden_path(name), std::ios::binary);
  EXPECT_TRUE(in) << "missing golden file " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Checks a Result: either the value (when `error` is empty) or exactly the
// error text.
template <class R>
void expect_outcome(const R& r, const std::string& error, const std::string& context) {
  if (error.empty()) {
    EXPECT_TRUE(r.has_value()) << context << ": " << (r ? "" : r.error());
  } else {
    ASSERT_FALSE(r.has_value()) << context;
    EXPECT_EQ(r.error(), error) << context;
  }
}

}  // namespace novra::model::test
