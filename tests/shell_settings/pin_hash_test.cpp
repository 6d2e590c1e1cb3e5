#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/pin_hash.hpp"

namespace novra {
namespace {

bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Reference values computed independently (100,000 rounds of SHA-256, salt
// first, then digest followed by salt): a stored PIN hash must keep matching
// on every machine and after every upgrade.
TEST(HashPin, MatchesReferenceValues) {
  struct Case {
    const char* salt;
    const char* secret;
    const char* hash;
  };
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff", "1234",
       "912c5d08bf5bd7909739746c76c432c22613d0e800cf49e5821751ce33fa04a9"},
      {"", "", "52f429563ecbf164efe23f9f77cd00073f5677600d721a6c754dc4e41124d645"},
      {"соль", "пароль", "c8087f6abf1b83906aaec1a7702390bf513f6210cae60098d796334a26cfad89"},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_pin(c.salt, c.secret), c.hash) << c.salt;
}

TEST(HashPin, AlwaysSixtyFourLowerHexDigits) {
  const std::string long_salt(100, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"", "1234"}, {"salt", ""}, {long_salt, "0000"}, {std::string("a\0b", 3), "x"}};
  for (const auto& [salt, secret] : cases) {
    std::string h = hash_pin(salt, secret);
    EXPECT_EQ(h.size(), 64u);
    EXPECT_TRUE(is_lower_hex(h)) << h;
  }
}

TEST(HashPin, OrderOfSaltAndSecretMatters) {
  EXPECT_NE(hash_pin("abcd", "1234"), hash_pin("1234", "abcd"));
  // No separator: the split point between salt and secret still matters
  // because the salt alone is repeated in every later round.
  EXPECT_NE(hash_pin("ab", "cd"), hash_pin("a", "bcd"));
  EXPECT_EQ(hash_pin("abcd", "1234"), hash_pin("abcd", "1234"));
}

TEST(RandomTokenHex, LengthAndAlphabet) {
  for (std::size_t n : {0u, 1u, 8u, 16u, 32u, 1000u}) {
    std::string t = random_token_hex(n);
    EXPECT_EQ(t.size(), 2 * n);
    EXPECT_TRUE(is_lower_hex(t)) << t;
  }
}

TEST(RandomTokenHex, DistinctAcrossCallsAndThreads) {
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread)
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(random_token_hex(16));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& v : per_thread) seen.insert(v.begin(), v.end());
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(SecretsEqual, ComparesWholeTexts) {
  EXPECT_TRUE(secrets_equal("", ""));
  EXPECT_TRUE(secrets_equal("abc", "abc"));
  EXPECT_FALSE(secrets_equal("abc", "abd"));
  EXPECT_FALSE(secrets_equal("abc", "ab"));
  EXPECT_FALSE(secrets_equal("xbc", "abc"));
}

}  // namespace
}  // namespace novra
