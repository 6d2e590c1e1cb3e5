// The phone-access lists in the data folder: local_users.json, pairing.json
// and devices.json as they are loaded and saved.
#include "phone/state_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "shell/atomic_write.hpp"
#include "support/phone_samples.hpp"
#include "support/temp_home.hpp"

namespace novra::phone {
namespace {

using test::sample_devices;
using test::sample_tokens;
using test::sample_users;

// TempHomeTest gives each test a private home; file() names a file in its data folder.
class PhoneFiles : public novra::test::TempHomeTest {
 protected:
  std::filesystem::path file(const char* name) { return home.data_dir() / name; }
};

// Missing files load as empty lists, and so does each text in blanks, written to all three files
// in turn.
TEST_F(PhoneFiles, MissingEmptyAndBlankFilesAreEmptyLists) {
  EXPECT_TRUE(load_local_users().value().empty());
  EXPECT_TRUE(load_devices().value().empty());
  EXPECT_TRUE(load_pairing_tokens().value().empty());
  const char* blanks[] = {"", "\n", " \t\r\n", "\xC2\xA0\xE2\x80\x83", "[]"};
  for (const char* b : blanks) {
    novra::test::write_file(file("local_users.json"), b);
    novra::test::write_file(file("devices.json"), b);
    novra::test::write_file(file("pairing.json"), b);
    EXPECT_TRUE(load_local_users().value().empty()) << b;
    EXPECT_TRUE(load_devices().value().empty()) << b;
    EXPECT_TRUE(load_pairing_tokens().value().empty()) << b;
  }
}

// Each damaged text makes its loader fail with the file's name and the parser's message, and the
// file stays byte for byte as written.
TEST_F(PhoneFiles, DamagedFilesFailAndStayAsTheyAre) {
  const struct {
    const char* name;
    const char* text;
    std::string error;
  } cases[] = {
      {"local_users.json", "{}", "Разбор local_users.json: invalid type: map, expected a sequence at line 1 column 0"},
      {"pairing.json", R"([{"createdAt":"c"}])", "Разбор pairing.json: missing field `expiresAt` at line 1 column 18"},
      {"devices.json", "[1", "Разбор devices.json: invalid type: integer `1`, expected struct DeviceRecord at line 1 column 2"},
      {"devices.json", "[{}", "Разбор devices.json: missing field `deviceId` at line 1 column 3"},
      {"devices.json", "[", "Разбор devices.json: EOF while parsing a list at line 1 column 1"},
      {"devices.json", "\xFF[]", "Чтение devices.json: файл не является текстом в кодировке UTF-8"},
  };
  for (const auto& c : cases) {
    novra::test::write_file(file(c.name), c.text);
    // Turns any loader's result into a Status, so the three loaders with their different list
    // types can be checked alike.
    auto status_of = [](const auto& r) -> Status {
      if (!r) return fail(r.error());
      return {};
    };
    std::string name = c.name;
    // The loader is picked by the case's file name; devices.json is the fallback.
    Status r = name == "local_users.json" ? status_of(load_local_users())
               : name == "pairing.json"   ? status_of(load_pairing_tokens())
                                          : status_of(load_devices());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // A failed load must not rewrite or remove the file.
    EXPECT_EQ(novra::test::read_file(file(c.name)), c.text);
  }
}

TEST_F(PhoneFiles, SavesWriteTheExactFiles) {
  // Users and devices are compared with their serializers' exact output and loaded back equal.
  ASSERT_TRUE(save_local_users(sample_users()));
  ASSERT_TRUE(save_pairing_tokens(sample_tokens()));
  ASSERT_TRUE(save_devices(sample_devices()));
  EXPECT_EQ(novra::test::read_file(file("local_users.json")), model::serialize_local_user_list(sample_users()));
  EXPECT_EQ(novra::test::read_file(file("devices.json")), model::serialize_device_record_list(sample_devices()));
  EXPECT_EQ(load_local_users().value(), sample_users());
  EXPECT_EQ(load_devices().value(), sample_devices());
  // The password hashes are readable by the user only.
  auto perms = std::filesystem::status(file("local_users.json")).permissions();
  // Only the group and others bits are kept; none may be set.
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

// The unknown "color" key is dropped on save, the missing "revoked" is written as false, and the
// output uses two-space indentation with no trailing newline.
TEST_F(PhoneFiles, UnknownKeysVanishAtTheNextSave) {
  novra::test::write_file(file("devices.json"),
                          R"([{"deviceId":"i","name":"n","deviceToken":"t","pairedAt":"p","color":{"x":1}}])");
  auto devices = load_devices().value();
  ASSERT_TRUE(save_devices(devices));
  EXPECT_EQ(novra::test::read_file(file("devices.json")),
            "[\n  {\n    \"deviceId\": \"i\",\n    \"name\": \"n\",\n    \"deviceToken\": \"t\",\n"
            "    \"pairedAt\": \"p\",\n    \"revoked\": false\n  }\n]");
}

// The first entry has a plain token only, so it is hashed and its token cleared; the second
// already has a hash and keeps its token.
TEST_F(PhoneFiles, PlainPairingTokensAreHashedOnLoad) {
  novra::test::write_file(file("pairing.json"),
                          R"([{"token":"abc","createdAt":"c","expiresAt":"e"},)"
                          R"({"token":"keep","tokenHash":"h","createdAt":"c","expiresAt":"e"}])");
  auto tokens = load_pairing_tokens().value();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].token, "");
  // The digest of the plain token "abc", the same value token_hash("abc") gives in the stores
  // tests.
  EXPECT_EQ(tokens[0].tokenHash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(tokens[1].token, "keep");  // already has a hash: left alone
  // The converted list is on disk at once: the plain token is gone.
  std::string stored = novra::test::read_file(file("pairing.json"));
  EXPECT_EQ(stored, model::serialize_pairing_token_list(tokens));
  // The plain token text no longer appears anywhere in the file.
  EXPECT_EQ(stored.find("\"abc\""), std::string::npos);
}

TEST_F(PhoneFiles, AnInterruptedLocalUsersSaveKeepsTheOldList) {
  ASSERT_TRUE(save_local_users(sample_users()));
  std::string before = novra::test::read_file(file("local_users.json"));
  {
    // The disk fills while the new list is being written.
    namespace aw = novra::atomic_write_testing;
    // Only the temporary file's write fails, with ENOSPC; the hook returns 0 for every other file
    // operation.
    aw::ScopedHooks hooks([](aw::FileOp op, const std::filesystem::path&) {
      return op == aw::FileOp::TempWrite ? ENOSPC : 0;
    });
    // The save of a one-user list fails and its error names local_users.json.
    Status r = save_local_users({sample_users()[0]});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Запись local_users.json: ")) << r.error();
  }
  // The failed save leaves the earlier file untouched, and it still loads the full sample list.
  EXPECT_EQ(novra::test::read_file(file("local_users.json")), before);
  EXPECT_EQ(load_local_users().value(), sample_users());
}

}  // namespace
}  // namespace novra::phone
