// host.json, rendezvous.json, bridge.json and app_lock.json.
#include <gtest/gtest.h>

#include "model/host_records.hpp"
#include "model_test_util.hpp"

namespace novra::model {
namespace {

using test::expect_outcome;
using test::read_golden;

// Fills every required field with a non-ASCII name and timestamps of different fractional
// precision. windowLocal is left at its default, so host.json covers the plain case.
HostState sample_host() {
  HostState h;
  h.name = "Рабочий ПК";
  h.svcId = "0123456789abcdef0123456789abcdef";
  h.bridgePort = 38517;
  h.keyHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  h.createdAt = "2026-03-05T14:07:09.123456700+03:00";
  h.keyRotatedAt = "2026-03-05T14:07:09+03:00";
  return h;
}

TEST(HostState, GoldenFilesAreByteExact) {
  HostState h = sample_host();
  EXPECT_EQ(serialize_host_state_pretty(h), read_golden("host.json"));
  EXPECT_EQ(deserialize_host_state(read_golden("host.json")).value(), h);
  // Turning on windowLocal must produce the second golden file, so the flag changes the written
  // text.
  h.windowLocal = true;
  EXPECT_EQ(serialize_host_state_pretty(h), read_golden("host_window_local.json"));
  EXPECT_EQ(deserialize_host_state(read_golden("host_window_local.json")).value(), h);
}

struct Case {
  const char* text;
  const char* error;
};

// All six fields before windowLocal are required, and a missing one is reported at the closing
// brace. In the array form the seventh slot, windowLocal, may be left off and defaults to false.
// An eighth element is reported as trailing characters.
TEST(HostState, ReadingRules) {
  const Case cases[] = {
      {R"({"name":"n","svcId":"s","bridgePort":1,"keyHash":"k","createdAt":"c"})",
       "missing field `keyRotatedAt` at line 1 column 69"},
      {R"({"name":"n","bridgePort":1,"createdAt":"c","keyRotatedAt":"r"})",
       "missing field `svcId` at line 1 column 62"},
      {R"({"name":"n","svcId":"s","bridgePort":65536,"keyHash":"k","createdAt":"c","keyRotatedAt":"r"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 42"},
      {R"({"name":"n","svcId":"s","bridgePort":"1","keyHash":"k","createdAt":"c","keyRotatedAt":"r"})",
       "invalid type: string \"1\", expected u16 at line 1 column 40"},
      {R"({"name":null,"svcId":"s","bridgePort":1,"keyHash":"k","createdAt":"c","keyRotatedAt":"r"})",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"(["n","s",1,"k","c","r"])", ""},
      {R"(["n","s",1,"k","c","r",true])", ""},
      {R"(["n","s",1,"k","c"])", "invalid length 5, expected struct HostState with 7 elements at line 1 column 19"},
      {R"(["n","s",1,"k","c","r",true,1])", "trailing characters at line 1 column 29"},
      {"[]", "invalid length 0, expected struct HostState with 7 elements at line 1 column 2"},
      {"null", "invalid type: null, expected struct HostState at line 1 column 4"},
  };
  for (const Case& c : cases) expect_outcome(deserialize_host_state(c.text), c.error, c.text);
  EXPECT_FALSE(deserialize_host_state(R"(["n","s",1,"k","c","r"])")->windowLocal);
  EXPECT_TRUE(deserialize_host_state(R"(["n","s",1,"k","c","r",true])")->windowLocal);
}

TEST(Rendezvous, GoldenAndDefaults) {
  Rendezvous r;
  r.id = "rv-1";
  r.addr = "relay.example:443";
  r.transport = "tls";
  r.sni = "cdn.example";
  // Builds a 32-character string of alternating 'a' and 'b', then doubles it to 64 characters.
  r.x25519 = std::string(32, 'a');
  for (std::size_t i = 0; i < r.x25519.size(); i += 2) r.x25519[i + 1] = 'b';
  r.x25519 += r.x25519;
  r.mlkem = "abcd";
  EXPECT_EQ(serialize_rendezvous_pretty(r), read_golden("rendezvous.json"));
  EXPECT_EQ(deserialize_rendezvous(read_golden("rendezvous.json")).value(), r);
  // svyaz is written after psk as the last key. An empty psk is still written.
  r.svyaz = "relay.novra";
  std::string with_svyaz = serialize_rendezvous_pretty(r);
  EXPECT_NE(with_svyaz.find("\"psk\": \"\",\n  \"svyaz\": \"relay.novra\"\n}"), std::string::npos);

  // psk and svyaz may be absent and read as empty strings, while mlkem is required.
  auto short_one =
      deserialize_rendezvous(R"({"id":"i","addr":"a","transport":"t","sni":"s","x25519":"x","mlkem":"m"})");
  ASSERT_TRUE(short_one);
  EXPECT_EQ(short_one->psk, "");
  EXPECT_EQ(short_one->svyaz, "");
  EXPECT_EQ(deserialize_rendezvous(R"({"id":"i","addr":"a","transport":"t","sni":"s","x25519":"x"})").error(),
            "missing field `mlkem` at line 1 column 60");
}

// url and key are required and may not be null. name is optional and nullable, and unknown keys
// are skipped. The array form needs at least two of its three slots.
TEST(BridgeProfile, ReadingRules) {
  const Case cases[] = {
      {R"({"url":"https://b.example"})", "missing field `key` at line 1 column 27"},
      {R"({"url":"u","key":"k","name":null,"extra":[1]})", ""},
      {R"({"url":"u","key":"k"})", ""},
      {R"(["u","k"])", ""},
      {R"(["u"])", "invalid length 1, expected struct BridgeProfile with 3 elements at line 1 column 5"},
      {R"({"url":"u","key":null})", "invalid type: null, expected a string at line 1 column 21"},
  };
  for (const Case& c : cases) expect_outcome(deserialize_bridge_profile(c.text), c.error, c.text);
  EXPECT_FALSE(deserialize_bridge_profile(R"({"url":"u","key":"k","name":null})")->name);
  EXPECT_EQ(deserialize_bridge_profile(R"(["u","k","Офис"])")->name, "Офис");
}

// A default LockFile writes the no-PIN golden file and reports no PIN set.
TEST(LockFile, GoldenFilesAreByteExact) {
  LockFile none;
  EXPECT_EQ(serialize_lock_file_pretty(none), read_golden("app_lock_no_pin.json"));
  EXPECT_EQ(deserialize_lock_file(read_golden("app_lock_no_pin.json")).value(), none);
  EXPECT_FALSE(lock_file_pin_set(none));

  LockFile set;
  set.pinHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  set.salt = "00112233445566778899aabbccddeeff";
  set.failedAttempts = 3;
  // lockoutUntil is signed, so a negative value is stored and written as is.
  set.lockoutUntil = -5;
  EXPECT_EQ(serialize_lock_file_pretty(set), read_golden("app_lock.json"));
  EXPECT_EQ(deserialize_lock_file(read_golden("app_lock.json")).value(), set);
  EXPECT_TRUE(lock_file_pin_set(set));
  // With an empty salt, lock_file_pin_set turns false even though pinHash is still filled.
  set.salt = "";
  EXPECT_FALSE(lock_file_pin_set(set));
}

// Every field is optional in the map form, while the array form needs at least two of its four
// slots. failedAttempts is a u32. lockoutUntil covers the full i64 range, accepting -2^63 but
// rejecting 2^63, and may not be null.
TEST(LockFile, ReadingRules) {
  const Case cases[] = {
      {"{}", ""},
      {"[]", "invalid length 0, expected struct LockFile with 4 elements at line 1 column 2"},
      {"[null]", "invalid length 1, expected struct LockFile with 4 elements at line 1 column 6"},
      {"[null,null]", ""},
      {"[\"h\",\"s\",1,2]", ""},
      {R"({"failedAttempts":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"failedAttempts":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"lockoutUntil":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35"},
      {R"({"lockoutUntil":-9223372036854775808})", ""},
      {R"({"lockoutUntil":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 19"},
      {R"({"lockoutUntil":null})", "invalid type: null, expected i64 at line 1 column 20"},
      {R"({"pinHash":"a","pinHash":"b"})", "duplicate field `pinHash` at line 1 column 24"},
  };
  for (const Case& c : cases) expect_outcome(deserialize_lock_file(c.text), c.error, c.text);
  EXPECT_EQ(deserialize_lock_file(R"({"lockoutUntil":-5})")->lockoutUntil, -5);
  // A key that differs only in case is not the PIN hash.
  LockFile l = deserialize_lock_file(R"({"PinHash":"x","salt":"y"})").value();
  // The unknown key is skipped, so pinHash stays empty, and a salt alone does not count as a set
  // PIN.
  EXPECT_FALSE(l.pinHash);
  EXPECT_FALSE(lock_file_pin_set(l));
}

}  // namespace
}  // namespace novra::model
