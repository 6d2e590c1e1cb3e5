// The 64-bit name hash names things that outlive one run: the
// single-instance guard's folder (a later launch must find the running one)
// and the notification progress tags on the session bus. Its values are
// fixed here, as the application has always produced them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "desktop/notify.hpp"
#include "model/name_hash.hpp"
#include "shell/single_instance.hpp"

namespace novra {
namespace {

struct NameCase {
  const char* key;
  const char* hex;
};

constexpr NameCase kNames[] = {
    {"", "14650fb0739d0383"},
    {"a", "44bd8ad473cd9906"},
    {"foobar", "88fad7c0a8ff07f2"},
    {"agent-1", "95b32bd5027dd6e2"},
    {"/home/anna", "e7bb26a3c74f8682"},
    {"/root", "0588321db8470ef4"},
    {"Агент 😀", "c71da83472d1621e"},
    {"ssh:mac/anna bot@topic", "3889e552830e72d7"},
};

TEST(NameHash, ValuesNeverChange) {
  for (const NameCase& c : kNames) {
    EXPECT_EQ(model::name_hash_hex(c.key), c.hex) << c.key;
    EXPECT_EQ(desktop::progress_tag(c.key), std::string("novra") + c.hex) << c.key;
  }
  // The front end's lookup table shares the function with the usual offset
  // basis (its generator computes the same numbers).
  EXPECT_EQ(model::name_hash("", 0xcbf29ce484222325ull), 0xcbf29ce484222325ull);
  EXPECT_EQ(model::name_hash("a", 0xcbf29ce484222325ull), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(model::name_hash("foobar", 0xcbf29ce484222325ull), 0x85944171f73967e8ull);
}

// Restores HOME after a test that points it at a fixed text.
class HomeText {
 public:
  explicit HomeText(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", value, 1);
  }
  ~HomeText() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(NameHash, GuardFolderOfAProfileKeepsItsName) {
  for (const NameCase& c : kNames) {
    HomeText home(c.key);
    std::string expected = "novra-raveve-" + std::to_string(::getuid()) + "-" + c.hex;
    EXPECT_EQ(SingleInstance::folder().filename().string(), expected) << c.key;
  }
}

}  // namespace
}  // namespace novra
