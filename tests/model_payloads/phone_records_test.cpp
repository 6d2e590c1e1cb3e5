// Local users, pairing tokens and paired devices: their stored forms, their
// reading rules and the views the window sees.
#include <gtest/gtest.h>

#include "model/collections.hpp"
#include "model/phone_records.hpp"
#include "support/phone_samples.hpp"
#include "test_util.hpp"

namespace novra::model {
namespace {

using testkit::expect_outcome;
using testkit::golden;
using test::sample_devices;
using test::sample_tokens;
using test::sample_users;

// Checks the stored text forms of local users, pairing tokens and device records. Each list is
// written to bytes that must match a golden file and must read back equal to the samples. Optional
// token keys are written only when set. The readers accept or refuse exact inputs with exact error
// texts, a single bad element fails a whole list, and the window views drop every secret field.
// Golden files come through testkit::golden, so with NOVRA_WRITE_GOLDEN=1 they are rewritten from
// the current output before the comparison.
TEST(PhoneRecords, FilesAreByteExact) {
  std::string users = serialize_local_user_list(sample_users());
  std::string tokens = serialize_pairing_token_list(sample_tokens());
  std::string devices = serialize_device_record_list(sample_devices());
  // golden returns the file's bytes, so any change to indentation, key order or escaping in the
  // writer fails here.
  EXPECT_EQ(users, golden("local_users.json", users));
  EXPECT_EQ(tokens, golden("pairing.json", tokens));
  EXPECT_EQ(devices, golden("devices.json", devices));
  // Reading the written text back must give the samples again, so a field the writer drops or the
  // reader ignores shows up as a difference.
  EXPECT_EQ(read_local_user_list(users).value(), sample_users());
  EXPECT_EQ(read_pairing_token_list(tokens).value(), sample_tokens());
  EXPECT_EQ(read_device_record_list(devices).value(), sample_devices());
  // An empty list is written as two brackets with nothing between them.
  EXPECT_EQ(serialize_local_user_list({}), "[]");
  // A single element is written indented too (no compact writer exists).
  EXPECT_EQ(serialize_local_user(sample_users()[0]),
            "{\n  \"login\": \"anna\",\n  \"passHash\": \"" + std::string(64, 'a') + "\",\n  \"salt\": \"" +
                std::string(32, '0') + "\",\n  \"createdTs\": 1767225600\n}");
}

// Each case pairs a token with the single-line key sequence its indented form must squeeze to. An
// empty token string is left out. An unset tokenHash is left out. A tokenHash that is set but
// empty is still written.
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
    // The round trip comes first, so a key the writer leaves out must come back from the reader as
    // the same default: an empty token or an unset hash.
    auto back = deserialize_pairing_token(serialize_pairing_token(c.token));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.token);
    // squeeze_indented removes the layout blanks outside strings, so this compares key order and
    // values on one line.
    EXPECT_EQ(testkit::squeeze_indented(serialize_pairing_token(c.token)), c.keys);
  }
}

// For each record type, an empty error means the text must read. Otherwise the reader must fail
// with exactly that text, position included.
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
  // A negative createdTs reads. A fraction, a null or a number one past the largest i64 fails. The
  // array form is positional and needs exactly four elements, with no trailing comma.
  for (const auto& c : users) expect_outcome(deserialize_local_user(c.text), c.error, c.text);
  // The value -5 is kept as given, so times before the epoch survive.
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
  // In object form only createdAt and expiresAt are required. A null tokenHash reads as unset, but
  // a null used fails. In array form three or fewer elements fail, four read, and a seventh fails
  // as trailing characters.
  for (const auto& c : tokens) expect_outcome(deserialize_pairing_token(c.text), c.error, c.text);
  // Unknown keys, even nested ones, are skipped. Missing optional keys take an empty token, an
  // unset hash and false flags.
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
  // The device array form reads with four or eight elements and fails with three. Key names are
  // case-sensitive, so DeviceId does not stand in for deviceId. revoked must be a boolean.
  for (const auto& c : devices) expect_outcome(deserialize_device_record(c.text), c.error, c.text);
  DeviceRecord four = deserialize_device_record(R"(["i","n","t","p"])").value();
  // A record read from four elements writes back only its four strings plus revoked false, so
  // unset optional keys stay out of the file.
  EXPECT_EQ(serialize_device_record(four),
            "{\n  \"deviceId\": \"i\",\n  \"name\": \"n\",\n  \"deviceToken\": \"t\",\n  \"pairedAt\": \"p\",\n"
            "  \"revoked\": false\n}");
}

// The list reader stops at the first bad element, with the position counted across the whole list
// text, instead of skipping it. A top-level object is refused as not a sequence.
TEST(PhoneRecords, OneBadElementFailsTheList) {
  expect_outcome(read_pairing_token_list(R"([{"createdAt":"c","expiresAt":"e"},{"createdAt":"c"}])"),
                 "missing field `expiresAt` at line 1 column 52", "list");
  expect_outcome(read_local_user_list("{}"), "invalid type: map, expected a sequence at line 1 column 0", "object");
}

// Views keep ids, names, times and the revoked flag, with no tokens, hashes or salts. lastSeen
// appears only when set. Non-ASCII text is written as is, and quotes inside names are escaped.
TEST(PhoneRecords, ViewsLeaveSecretsBehind) {
  EXPECT_EQ(serialize_device_view_list(collect_device_views(sample_devices())),
            R"x([{"deviceId":"dev-0123456789abcdef","name":"Устройство","pairedAt":"2025-03-01T09:30:15+00:00","revoked":false},)x"
            R"x({"deviceId":"dev-fedcba9876543210","name":"anna (логин)","pairedAt":"2025-03-01T09:30:15.5+00:00","lastSeen":"2025-03-02T10:00:00+00:00","revoked":true}])x");
  EXPECT_EQ(serialize_local_user_view_list(collect_local_user_views(sample_users())),
            R"([{"login":"anna","createdTs":1767225600},{"login":"Пётр \"P\"","createdTs":-5}])");
  // Empty view lists are written as two brackets, like the stored lists.
  EXPECT_EQ(serialize_local_user_view_list({}), "[]");
  EXPECT_EQ(serialize_device_view_list({}), "[]");
}

}  // namespace
}  // namespace novra::model
