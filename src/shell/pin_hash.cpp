#include "shell/pin_hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace novra {
namespace {

constexpr int kHashRounds = 100'000;
constexpr char kHexDigits[] = "0123456789abcdef";

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "novra: %s\n", what);
  std::abort();
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fills the buffer from the kernel when OpenSSL's generator cannot answer
// (for example its seeding failed): still the operating system's source.
void kernel_random(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      die("no secure random source");
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, 32> d{};
  unsigned int len = 0;
  if (!EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_sha256(), nullptr)) die("SHA-256 failed");
  return to_hex(d.data(), d.size());
}

std::string hash_pin(std::string_view salt, std::string_view secret) {
  // One context and one digest object for all rounds: per-round set-up would
  // cost more than the compression itself.
  const EVP_MD* md = EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) die("out of memory for SHA-256");
  std::array<unsigned char, 32> d{};
  unsigned int len = 0;
  auto ok = EVP_DigestInit_ex(ctx.get(), md, nullptr) &&
            EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) &&
            EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) &&
            EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
  for (int round = 1; ok && round < kHashRounds; ++round) {
    ok = EVP_DigestInit_ex(ctx.get(), md, nullptr) &&
         EVP_DigestUpdate(ctx.get(), d.data(), d.size()) &&
         EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) &&
         EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
  }
  // SHA-256 over memory cannot fail short of a broken crypto library; a
  // wrong hash would silently lock users out, so stop instead.
  if (!ok) die("SHA-256 failed");
  return to_hex(d.data(), d.size());
}

std::string random_token_hex(std::size_t n) {
  if (n == 0) return {};
  std::string bytes(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  // OpenSSL keeps a generator per thread, seeded from the kernel and reseeded
  // on its own schedule.
  if (n > static_cast<std::size_t>(INT32_MAX) || RAND_bytes(p, static_cast<int>(n)) != 1)
    kernel_random(p, n);
  return to_hex(p, n);
}

bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // OR of the XOR of every byte pair, tested once at the end.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace novra
