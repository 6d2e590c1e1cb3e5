// The document that the atomic_saver stand-in writes: an agents.json-like
// JSON text whose every part depends on one generation number, so a reader
// can tell a whole document from a mix of two or a truncated one.
#pragma once

#include <optional>
#include <string>

namespace novra::test {

// The whole document of generation `n` (its length varies with n).
std::string saver_document(long n);

// The generation of a whole document; nullopt for anything else (a mix, a
// truncation, not JSON).
std::optional<long> parse_saver_document(const std::string& text);

}  // namespace novra::test
