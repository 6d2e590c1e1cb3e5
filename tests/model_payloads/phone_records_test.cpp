// Local users, pairing tokens and paired devices: their files, their
// reading rules and the views the window sees.
#include <gtest/gtest.h>

#include <filesystem>

#include "model/collections.hpp"
#include "model/phone_files.hpp"
#include "model/phone_records.hpp"
#include "shell/atomic_write.hpp"
#include "support/temp_home.hpp"
#include "test_util.hpp"

namespace novra::model {
namespace {

using test2::expect_outcome;
using test2::golden;

std::vector<LocalUser> sample_users() {
  return {{"anna", std::string(64, 'a'), std::string(32, '0'), 1767225600},
          {"Пётр \"P\"", std::string(64, 'b'), std::string(32, '1'), -5}};
}

std::vector<PairingToken> sample_tokens() {
  return {{"", std::string(64, 'c'), "2025-03-01T09:30:15.123456700+00:00", "2025-03-01T09:40:15.123456700+00:00",
           false, false},
          {"plain", std::nullopt, "2025-03-01T09:30:15+00:00", "2025-03-01T09:40:15+00:00", true, true},
          {" ", "", "a", "b", false, false}};
}

std::vector<DeviceRecord> sample_devices() {
  return {{"dev-0123456789abcdef", "Устройство", std::string(64, 'd'), "2025-03-01T09:30:15+00:00", std::nullopt,
           std::nullopt, false, std::nullopt},
          {"dev-fedcba9876543210", "anna (логин)", std::string(64, 'e'), "2025-03-01T09:30:15.5+00:00",
           "2025-03-31T09:30:15.5+00:00", "2025-03-02T10:00:00+00:00", true, "apns-1"}};
}

TEST(PhoneRecords, FilesAreByteExact) {
  std::string users = serialize_local_user_list(sample_users());
  std::string tokens = serialize_pairing_token_list(sample_tokens());
  std::string devices = serialize_device_record_list(sample_devices());
  EXPECT_EQ(users, golden("local_users.json", users));
  EXPECT_EQ(tokens, golden("pairing.json", tokens));
  EXPECT_EQ(devices, golden("devices.json", devices));
  EXPECT_EQ(read_local_user_list(users).value(), sample_users());
  EXPECT_EQ(read_pairing_token_list(tokens).value(), sample_tokens());
  EXPECT_EQ(read_device_record_list(devices).value(), sample_devices());
  EXPECT_EQ(serialize_local_user_list({}), "[]");
  // A single element is written indented too (no compact writer exists).
  EXPECT_EQ(serialize_local_user(sample_users()[0]),
            "{\n  \"login\": \"anna\",\n  \"passHash\": \"" + std::string(64, 'a') + "\",\n  \"salt\": \"" +
                std::string(32, '0') + "\",\n  \"createdTs\": 1767225600\n}");
}

TEST(PhoneRecords, KeysWrittenFollowWhatIsSet) {
  struct Case {
    PairingToken token;
    const char* keys;
  };
  const Case cases[] = {
      {{"", "h", "c", "e", false, false}, R"({"tokenHash":"h","createdAt":"c","expiresAt":"e","used":false,"revoked":false})"},
      {{"t", std::nullopt, "c", "e", true, false}, R"({"token":"t","createdAt":"c","expiresAt":"e","used":true,"revoked":false})"},
      {{"", "", "c", "e", false, true}, R"({"tokenHash":"","createdAt":"c","expiresAt":"e","used":false,"revoked":true})"},
  };
  for (const Case& c : cases) {
    auto back = deserialize_pairing_token(serialize_pairing_token(c.token));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.token);
    EXPECT_EQ(test2::squeeze_indented(serialize_pairing_token(c.token)), c.keys);
  }
}

TEST(PhoneRecords, ReadingRules) {
  const struct {
    const char* text;
    const char* error;
  } users[] = {
      {R"({"login":"a","passHash":"h","salt":"s","createdTs":-5})", ""},
      {R"({"passHash":"h","salt":"s","createdTs":1})", "missing field `login` at line 1 column 41"},
      {R"({"login":"a","salt":"s"})", "missing field `passHash` at line 1 column 24"},
      {R"({"login":"a","passHash":"h","salt":"s","createdTs":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 54"},
      {R"({"login":"a","passHash":"h","salt":"s","createdTs":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 70"},
      {R"({"login":"a","passHash":"h","salt":"s","createdTs":null})",
       "invalid type: null, expected i64 at line 1 column 55"},
      {R"({"login":null,"passHash":"h","salt":"s","createdTs":1})",
       "invalid type: null, expected a string at line 1 column 13"},
      {R"({"login":"a","login":"b"})", "duplicate field `login` at line 1 column 20"},
      {R"(["a","h","s"])", "invalid length 3, expected struct LocalUser with 4 elements at line 1 column 13"},
      {R"(["a","h","s",7])", ""},
      {R"(["a","h","s",7,8])", "trailing characters at line 1 column 16"},
      {R"(["a","h","s",7,])", "trailing comma at line 1 column 16"},
      {R"("x")", "invalid type: string \"x\", expected struct LocalUser at line 1 column 3"},
  };
  for (const auto& c : users) expect_outcome(deserialize_local_user(c.text), c.error, c.text);
  EXPECT_EQ(deserialize_local_user(R"({"login":"a","passHash":"h","salt":"s","createdTs":-5})")->createdTs, -5);

  const struct {
    const char* text;
    const char* error;
  } tokens[] = {
      {R"({"createdAt":"c","expiresAt":"e"})", ""},
      {R"({"createdAt":"c"})", "missing field `expiresAt` at line 1 column 17"},
      {R"({"expiresAt":"e"})", "missing field `createdAt` at line 1 column 17"},
      {R"({"createdAt":"c","expiresAt":"e","tokenHash":null})", ""},
      {R"({"createdAt":"c","expiresAt":"e","used":null})", "invalid type: null, expected a boolean at line 1 column 44"},
      {R"({"tokenHash":null,"tokenHash":"h"})", "duplicate field `tokenHash` at line 1 column 29"},
      {"[]", "invalid length 2, expected struct PairingToken with 6 elements at line 1 column 2"},
      {R"([""])", "invalid length 2, expected struct PairingToken with 6 elements at line 1 column 4"},
      {R"(["",null,"c"])", "invalid length 3, expected struct PairingToken with 6 elements at line 1 column 13"},
      {R"(["",null,"c","e"])", ""},
      {R"(["",null,"c","e",true,true,1])", "trailing characters at line 1 column 28"},
  };
  for (const auto& c : tokens) expect_outcome(deserialize_pairing_token(c.text), c.error, c.text);
  PairingToken bare = deserialize_pairing_token(R"({"createdAt":"c","expiresAt":"e","extra":{"x":[1]}})").value();
  EXPECT_EQ(bare, (PairingToken{"", std::nullopt, "c", "e", false, false}));

  const struct {
    const char* text;
    const char* error;
  } devices[] = {
      {R"(["i","n","t","p"])", ""},
      {R"(["i","n","t"])", "invalid length 3, expected struct DeviceRecord with 8 elements at line 1 column 13"},
      {R"(["i","n","t","p",null,null,false,null])", ""},
      {R"({"DeviceId":"i","name":"n","deviceToken":"t","pairedAt":"p"})",
       "missing field `deviceId` at line 1 column 60"},
      {R"({"deviceId":"i","name":"n","deviceToken":"t","pairedAt":"p","revoked":"no"})",
       "invalid type: string \"no\", expected a boolean at line 1 column 74"},
      {"7", "invalid type: integer `7`, expected struct DeviceRecord at line 1 column 1"},
  };
  for (const auto& c : devices) expect_outcome(deserialize_device_record(c.text), c.error, c.text);
  DeviceRecord four = deserialize_device_record(R"(["i","n","t","p"])").value();
  EXPECT_EQ(serialize_device_record(four),
            "{\n  \"deviceId\": \"i\",\n  \"name\": \"n\",\n  \"deviceToken\": \"t\",\n  \"pairedAt\": \"p\",\n"
            "  \"revoked\": false\n}");
}

TEST(PhoneRecords, OneBadElementFailsTheList) {
  expect_outcome(read_pairing_token_list(R"([{"createdAt":"c","expiresAt":"e"},{"createdAt":"c"}])"),
                 "missing field `expiresAt` at line 1 column 52", "list");
  expect_outcome(read_local_user_list("{}"), "invalid type: map, expected a sequence at line 1 column 0", "object");
}

TEST(PhoneRecords, ViewsLeaveSecretsBehind) {
  EXPECT_EQ(serialize_device_view_list(collect_device_views(sample_devices())),
            R"x([{"deviceId":"dev-0123456789abcdef","name":"Устройство","pairedAt":"2025-03-01T09:30:15+00:00","revoked":false},)x"
            R"x({"deviceId":"dev-fedcba9876543210","name":"anna (логин)","pairedAt":"2025-03-01T09:30:15.5+00:00","lastSeen":"2025-03-02T10:00:00+00:00","revoked":true}])x");
  EXPECT_EQ(serialize_local_user_view_list(collect_local_user_views(sample_users())),
            R"([{"login":"anna","createdTs":1767225600},{"login":"Пётр \"P\"","createdTs":-5}])");
  EXPECT_EQ(serialize_local_user_view_list({}), "[]");
  EXPECT_EQ(serialize_device_view_list({}), "[]");
}

// ---- the files in the data folder ----

class PhoneFiles : public novra::test::TempHomeTest {
 protected:
  std::filesystem::path file(const char* name) { return home.data_dir() / name; }
};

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
    auto status_of = [](const auto& r) -> Status {
      if (!r) return fail(r.error());
      return {};
    };
    std::string name = c.name;
    Status r = name == "local_users.json" ? status_of(load_local_users())
               : name == "pairing.json"   ? status_of(load_pairing_tokens())
                                          : status_of(load_devices());
    expect_outcome(r, c.error, c.name);
    EXPECT_EQ(novra::test::read_file(file(c.name)), c.text);
  }
}

TEST_F(PhoneFiles, SavesWriteTheExactFiles) {
  ASSERT_TRUE(save_local_users(sample_users()));
  ASSERT_TRUE(save_pairing_tokens(sample_tokens()));
  ASSERT_TRUE(save_devices(sample_devices()));
  EXPECT_EQ(novra::test::read_file(file("local_users.json")), serialize_local_user_list(sample_users()));
  EXPECT_EQ(novra::test::read_file(file("devices.json")), serialize_device_record_list(sample_devices()));
  EXPECT_EQ(load_local_users().value(), sample_users());
  EXPECT_EQ(load_devices().value(), sample_devices());
  // The password hashes are readable by the user only.
  auto perms = std::filesystem::status(file("local_users.json")).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST_F(PhoneFiles, UnknownKeysVanishAtTheNextSave) {
  novra::test::write_file(file("devices.json"),
                          R"([{"deviceId":"i","name":"n","deviceToken":"t","pairedAt":"p","color":{"x":1}}])");
  auto devices = load_devices().value();
  ASSERT_TRUE(save_devices(devices));
  EXPECT_EQ(novra::test::read_file(file("devices.json")),
            "[\n  {\n    \"deviceId\": \"i\",\n    \"name\": \"n\",\n    \"deviceToken\": \"t\",\n"
            "    \"pairedAt\": \"p\",\n    \"revoked\": false\n  }\n]");
}

TEST_F(PhoneFiles, PlainPairingTokensAreHashedOnLoad) {
  novra::test::write_file(file("pairing.json"),
                          R"([{"token":"abc","createdAt":"c","expiresAt":"e"},)"
                          R"({"token":"keep","tokenHash":"h","createdAt":"c","expiresAt":"e"}])");
  auto tokens = load_pairing_tokens().value();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].token, "");
  EXPECT_EQ(tokens[0].tokenHash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(tokens[1].token, "keep");  // already has a hash: left alone
  // The converted list is on disk at once: the plain token is gone.
  std::string stored = novra::test::read_file(file("pairing.json"));
  EXPECT_EQ(stored, serialize_pairing_token_list(tokens));
  EXPECT_EQ(stored.find("\"abc\""), std::string::npos);
}

TEST_F(PhoneFiles, AnInterruptedLocalUsersSaveKeepsTheOldList) {
  ASSERT_TRUE(save_local_users(sample_users()));
  std::string before = novra::test::read_file(file("local_users.json"));
  {
    // The disk fills while the new list is being written.
    namespace aw = novra::atomic_write_testing;
    aw::ScopedHooks hooks([](aw::FileOp op, const std::filesystem::path&) {
      return op == aw::FileOp::TempWrite ? ENOSPC : 0;
    });
    Status r = save_local_users({sample_users()[0]});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Запись local_users.json: ")) << r.error();
  }
  EXPECT_EQ(novra::test::read_file(file("local_users.json")), before);
  EXPECT_EQ(load_local_users().value(), sample_users());
}

}  // namespace
}  // namespace novra::model
