// Salted PIN hashes and random hex texts: every secret the application keeps
// passes through these two functions, and every random id or salt comes from
// the second one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace novra {

// The stored form of a short secret (the application PIN, a local phone
// user's password): 64 lower-case hex digits of SHA-256 iterated 100,000
// times, first over salt+secret, then over previous digest+salt. The salt is
// used as the text it is stored as (hex digits are hashed as characters).
// Deterministic on every machine; deliberately slow so that guessing a
// four-digit PIN from a stolen file costs real time. Cannot fail.
std::string hash_pin(std::string_view salt, std::string_view secret);

// n bytes from a cryptographically secure generator (per thread, seeded and
// periodically reseeded from the operating system) as 2n lower-case hex
// digits. n = 0 gives the empty text. Never returns predictable bytes: if no
// secure source answers, the process aborts rather than hand out a weak token.
std::string random_token_hex(std::size_t n);

// SHA-256 of `text` as 64 lower-case hex digits: the stored form of tokens
// that are only compared, and a stable short name for longer texts.
std::string sha256_hex(std::string_view text);

// Equality of two secrets whose time depends only on their lengths, never on
// where the first difference lies. Different lengths are unequal.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace novra
