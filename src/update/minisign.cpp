/*
 * Parses minisign key and signature files and verifies, with libsodium, a signature over data that
 * arrives in pieces. read_minisign_key takes the key id and Ed25519 public key from the key line.
 * SignatureCheck::start reads the signature file, matches its key id against the key and sets up a
 * running hash, which update feeds with the file's bytes. finish checks the file signature first,
 * then the global signature over the signature and the trusted comment. The calls must go start,
 * then update any number of times, then finish once, because finish finalises the hash state.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace novra::update {

namespace {

constexpr std::string_view kKeyComment = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool ensure_sodium() {
  // libsodium is initialised once per process, on first use. A failure is remembered, so every
  // later call fails too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::vector<std::uint8_t> base64_bytes(std::string_view text) {
  // Room for the decoded bytes: three bytes for every four characters, plus three for a remainder.
  // Whitespace in the ignore set is skipped. Any decoding error gives an empty vector, which the
  // callers' size checks refuse.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(len);
  return out;
}

// The lines of a minisign file, without line ends. A text that does not
// start with the comment line is taken as the file in Base64.
std::vector<std::string> file_lines(std::string_view text) {
  std::string decoded;
  // The decoded bytes live in decoded so that text can keep viewing them for the rest of the
  // function.
  if (text.substr(0, kKeyComment.size()) != kKeyComment) {
    auto bytes = base64_bytes(text);
    decoded.assign(bytes.begin(), bytes.end());
    text = decoded;
  }
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    // Carriage returns are removed, so files with CRLF line ends read the same as files with LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // A last line without a newline is still kept, and a text ending in a newline adds no empty
    // last line.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  // minisign shows the id as a little-endian 64-bit number.
  std::uint64_t v = 0;
  // Byte 7 goes in first and ends up most significant. So an id whose first byte is 1 and the rest
  // 0 prints as 0000000000000001.
  for (int i = 7; i >= 0; --i) v = (v << 8) | id[i];
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v));
  return buf;
}

// S < L, the order of the curve's main subgroup (little-endian).
bool scalar_is_canonical(const std::uint8_t* s) {
  static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Compares from the most significant byte down. A value equal to L is not canonical, hence the
  // final false.
  for (int i = 31; i >= 0; --i) {
    if (s[i] < L[i]) return true;
    if (s[i] > L[i]) return false;
  }
  return false;
}

}  // namespace

std::string MinisignKey::key_id_text() const { return key_id_hex(key_id); }

Result<MinisignKey> read_minisign_key(std::string_view text) {
  if (!ensure_sodium()) return fail("Не удалось подготовить проверку подписи");
  const auto lines = file_lines(text);
  if (lines.size() < 2 || lines[0].substr(0, kKeyComment.size()) != kKeyComment)
    return fail("Открытый ключ обновлений не читается");
  const auto raw = base64_bytes(lines[1]);
  // The key line decodes to 42 bytes: the two-byte "Ed" tag, the 8-byte key id and the 32-byte
  // public key.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') return fail("Открытый ключ обновлений не читается");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.public_key.data(), raw.data() + 10, 32);
  return key;
}

struct SignatureCheck::State {
  MinisignKey key;
  // True for "ED" signatures, which sign the BLAKE2b-512 digest instead of the file.
  bool prehashed = false;
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
  crypto_generichash_state blake;    // "ED": the file's BLAKE2b-512
  crypto_hash_sha512_state sha;      // "Ed": SHA-512(R || A || file), streamed
};

SignatureCheck::SignatureCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;
SignatureCheck::~SignatureCheck() = default;

Result<SignatureCheck> SignatureCheck::start(const MinisignKey& key, std::string_view signature) {
  if (!ensure_sodium()) return fail("Не удалось подготовить проверку подписи");
  const auto lines = file_lines(signature);
  if (lines.size() < 4 || lines[0].substr(0, kKeyComment.size()) != kKeyComment ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return fail("подпись пакета не читается");
  const auto raw = base64_bytes(lines[1]);
  const auto global = base64_bytes(lines[3]);
  if (raw.size() != 74 || global.size() != 64 || raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D'))
    return fail("подпись пакета не читается");
  auto st = std::make_unique<State>();
  st->key = key;
  st->prehashed = raw[1] == 'D';
  std::array<std::uint8_t, 8> id;
  std::memcpy(id.data(), raw.data() + 2, 8);
  // A mismatched key id is refused here, before any of the file is read, and the message names
  // both ids.
  if (id != key.key_id)
    return fail("пакет подписан другим ключом (" + key_id_hex(id) + " вместо " + key.key_id_text() + ")");
  std::memcpy(st->signature.data(), raw.data() + 10, 64);
  std::memcpy(st->global_signature.data(), global.data(), 64);
  st->trusted_comment = lines[2].substr(kTrusted.size());
  if (st->prehashed) {
    // An unkeyed BLAKE2b state producing a 64-byte digest.
    crypto_generichash_init(&st->blake, nullptr, 0, 64);
  } else {
    crypto_hash_sha512_init(&st->sha);
    // For "Ed", the hash starts with R (the signature's first 32 bytes) and then the public key A,
    // so update only has to append the file.
    crypto_hash_sha512_update(&st->sha, st->signature.data(), 32);
    crypto_hash_sha512_update(&st->sha, key.public_key.data(), 32);
  }
  return SignatureCheck(std::move(st));
}

void SignatureCheck::update(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (state_->prehashed)
    crypto_generichash_update(&state_->blake, p, bytes.size());
  else
    crypto_hash_sha512_update(&state_->sha, p, bytes.size());
}

const std::string& SignatureCheck::trusted_comment() const { return state_->trusted_comment; }

Status SignatureCheck::finish() {
  State& st = *state_;
  const unsigned char* pk = st.key.public_key.data();
  const unsigned char* sig = st.signature.data();
  bool valid = false;
  if (st.prehashed) {
    unsigned char digest[64];
    crypto_generichash_final(&st.blake, digest, sizeof digest);
    valid = crypto_sign_verify_detached(sig, digest, sizeof digest, pk) == 0;
  } else {
    // Ed25519 over the whole file, with the hash taken while the file was
    // read: R == [S]B - [H(R || A || file)]A, checked as libsodium's own
    // verification does (canonical S, a valid key).
    unsigned char h[64], k[32], sb[32], ka[32], r[32];
    crypto_hash_sha512_final(&st.sha, h);
    // The 64-byte hash is reduced to the scalar k modulo the group order before it multiplies A.
    crypto_core_ed25519_scalar_reduce(k, h);
    // The chain stops at the first failing step. R, computed as [S]B minus [k]A, must equal the
    // first half of the signature.
    valid = scalar_is_canonical(sig + 32) && crypto_core_ed25519_is_valid_point(pk) == 1 &&
            crypto_scalarmult_ed25519_base_noclamp(sb, sig + 32) == 0 &&
            crypto_scalarmult_ed25519_noclamp(ka, k, pk) == 0 && crypto_core_ed25519_sub(r, sb, ka) == 0 &&
            sodium_memcmp(r, sig, 32) == 0;
  }
  if (!valid) return fail("подпись пакета не совпадает с ключом обновлений");
  // The trusted comment is signed together with the file's signature, so
  // that neither can be swapped for another one.
  std::string global(reinterpret_cast<const char*>(sig), 64);
  global += st.trusted_comment;
  if (crypto_sign_verify_detached(st.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), pk) != 0)
    return fail("подпись доверенного комментария пакета не совпадает с ключом обновлений");
  return {};
}

}  // namespace novra::update
