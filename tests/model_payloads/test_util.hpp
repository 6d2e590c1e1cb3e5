// Helpers shared by the record tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace novra::model::testkit {

inline std::string golden_path(const std::string& name) {
  return std::string(NOVRA_SOURCE_DIR) + "/tests/model_payloads/golden/" + name;
}

// The golden file's bytes. With NOVRA_WRITE_GOLDEN=1 in the environment the
// file is first (re)written from `actual`, for reviewing a deliberate change.
inline std::string golden(const std::string& name, const std::string& actual) {
  if (const char* w = std::getenv("NOVRA_WRITE_GOLDEN"); w && std::string(w) == "1") {
    std::ofstream(golden_path(name), std::ios::binary) << actual;
  }
  std::ifstream in(golden_path(name), std::ios::binary);
  EXPECT_TRUE(in) << "missing golden file " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Either the value (error empty) or exactly the error text.
template <class R>
void expect_outcome(const R& r, const std::string& error, const std::string& context) {
  if (error.empty()) {
    EXPECT_TRUE(r.has_value()) << context << ": " << (r ? "" : r.error());
  } else {
    ASSERT_FALSE(r.has_value()) << context;
    EXPECT_EQ(r.error(), error) << context;
  }
}

// An indented text with the layout whitespace removed (line breaks, indents,
// the blank after each colon), for comparing key order in one line.
inline std::string squeeze_indented(const std::string& text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) in_string = !in_string;
    if (!in_string && (c == ' ' || c == '\n')) continue;
    out += c;
  }
  return out;
}

}  // namespace novra::model::testkit
