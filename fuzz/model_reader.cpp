// libFuzzer entry for the JSON reader and the record readers. Built only
// with -DNOVRA_FUZZ=ON and clang (see scripts/fuzz-model); the same checks
// run over a fixed corpus in the model tests.
#include <cstddef>
#include <cstdint>

#include "support/model_fuzz_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  novra::testing::check_model_input(data, size);
  return 0;
}
