// The checks that the reader fuzz target runs on every input, shared with
// the fixed-corpus regression test so that both hold the same invariants:
//  - no input crashes, hangs or leaks any reader;
//  - whatever reads is written in a canonical form that reads back to the
//    same bytes (compact and indented), as a free value and as each record;
//  - a free value that reads is also fed to the value readers of the records.
// A broken invariant aborts (the fuzzer reports it; the test dies).
#pragma once

#include <cstddef>
#include <cstdint>

namespace novra::testing {

void check_model_input(const std::uint8_t* data, std::size_t size);

}  // namespace novra::testing
