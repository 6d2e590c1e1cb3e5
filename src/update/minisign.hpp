// Checking a minisign signature of a file that is read piece by piece, so a
// package of any size is verified without holding it in memory.
//
// What a caller can rely on:
// - `finish` succeeds only when the signature was made by the key given
//   (its key id must match), over exactly the bytes handed to `update`, AND
//   its trusted comment carries a valid global signature by the same key;
// - both signature forms are read: "ED" (the file's BLAKE2b-512 is signed,
//   minisign's default) and the older "Ed" (the file itself is signed);
//   either way only a fixed amount of memory is used;
// - every refusal is one Russian sentence naming what did not match.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "result.hpp"

namespace novra::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  // The key id as minisign prints it: 16 upper-case hex digits.
  std::string key_id_text() const;
};

// Reads a public-key file's text ("untrusted comment: ..." then the key
// line), or that text encoded in Base64 as the built-in configuration holds it.
Result<MinisignKey> read_minisign_key(std::string_view text);

class SignatureCheck {
 public:
  // `signature` is the signature file's text, or that text in Base64 (as
  // update manifests carry it). Fails when it does not read or was made by
  // another key than `key`.
  static Result<SignatureCheck> start(const MinisignKey& key, std::string_view signature);

  SignatureCheck(SignatureCheck&&) noexcept;
  SignatureCheck& operator=(SignatureCheck&&) noexcept;
  ~SignatureCheck();

  // The next bytes of the signed file.
  void update(std::string_view bytes);
  // After the last byte: whether the signature holds.
  Status finish();

  // The trusted comment (without its "trusted comment: " prefix).
  const std::string& trusted_comment() const;

 private:
  struct State;
  explicit SignatureCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace novra::update
