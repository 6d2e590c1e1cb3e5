// The fuzz target's invariants over a fixed corpus: the seeds, the golden
// files, inputs the fuzzer once found, and every prefix and single-byte
// change of the seeds. Runs in a fraction of a second.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/model_fuzz_body.hpp"

namespace novra::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (const char* dir : {"/tests/model/fuzz_corpus", "/tests/model/golden"}) {
    for (const auto& e : fs::directory_iterator(std::string(NOVRA_SOURCE_DIR) + dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      out.push_back(s.str());
    }
  }
  return out;
}

void check(const std::string& s) {
  check_model_input(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(ModelFuzzRegression, CorpusHoldsTheInvariants) {
  auto files = corpus();
  ASSERT_GE(files.size(), 10u);
  for (const std::string& f : files) check(f);
}

TEST(ModelFuzzRegression, PrefixesAndByteChangesOfSmallSeeds) {
  const unsigned char replacements[] = {'"', '\\', '[', ']', '{', '}', ',', ':', '0', '-', 'e', '.', 0x00, 0x1f, 0xff, 0xc3};
  for (const std::string& f : corpus()) {
    if (f.size() > 400) continue;
    for (std::size_t len = 0; len <= f.size(); ++len) check(f.substr(0, len));
    for (std::size_t i = 0; i < f.size(); ++i) {
      for (unsigned char r : replacements) {
        std::string m = f;
        m[i] = static_cast<char>(r);
        check(m);
      }
    }
  }
}

}  // namespace
}  // namespace novra::testing
