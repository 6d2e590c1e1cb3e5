// The read-only argument records: discovery target and consent texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/arguments.hpp"
#include "model_test_util.hpp"

namespace novra::model {
namespace {

using nlohmann::json;
using test::expect_outcome;

struct ValueCase {
  const char* json_text;
  const char* error;
};

// SshTarget is read either as a map, where `host` is required and `port`, `user` and `keyPath` may
// be absent or null, or as an array of up to four positions, where only the first is needed.
// `port` must be an integer that fits u16, so 70000, 22.0 and "22" each fail with a different
// message.
TEST(SshTarget, ArgumentForms) {
  const ValueCase cases[] = {
      {R"({"host":"mac"})", ""},
      {R"({"host":"mac","port":null,"user":null,"keyPath":null})", ""},
      {R"({"port":22})", "missing field `host`"},
      {R"({"host":"mac","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"host":"mac","port":22.0})", "invalid type: floating point `22.0`, expected u16"},
      {R"({"host":"mac","port":"22"})", "invalid type: string \"22\", expected u16"},
      {R"({"host":null})", "invalid type: null, expected a string"},
      {R"(["mac"])", ""},
      {R"(["mac",2222,"anna","~/.ssh/k"])", ""},
      {R"([])", "invalid length 0, expected struct SshTarget with 4 elements"},
      {R"(["mac",null,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"("mac")", "invalid type: string \"mac\", expected struct SshTarget"},
  };
  // Each case passes a pointer to the parsed value into ssh_target_argument. An empty error string
  // in the case means the input must be accepted.
  for (const ValueCase& c : cases)
    expect_outcome(ssh_target_argument(&static_cast<const json&>(json::parse(c.json_text))), c.error,
                   c.json_text);
  SshTarget t = deserialize_ssh_target_value(json::parse(R"(["mac",2222,"anna","~/.ssh/k"])")).value();
  EXPECT_EQ(t, (SshTarget{"mac", 2222, "anna", "~/.ssh/k"}));
  EXPECT_EQ(deserialize_ssh_target_value(json::parse(R"({"host":"mac","port":null})")).value(),
            (SshTarget{"mac", std::nullopt, std::nullopt, std::nullopt}));
  json null_value = nullptr;
  // Both a null pointer and a JSON null give an empty optional rather than an error.
  EXPECT_FALSE(ssh_target_argument(nullptr).value());
  EXPECT_FALSE(ssh_target_argument(&null_value).value());
  // The _seq reader takes only the array form, so a map is a type error there.
  EXPECT_EQ(deserialize_ssh_target_value_seq(json::parse("{}")).error(),
            "invalid type: map, expected struct SshTarget");
}

// All three consent strings are required. An empty string is accepted but null is not. The array
// form needs exactly three elements: two are reported as too short and four as too many.
TEST(ConsentCheckboxTexts, ArgumentForms) {
  const ValueCase cases[] = {
      {R"({"terms":"a","pdn":"b","marketing":""})", ""},
      {R"({"terms":"a","marketing":"c"})", "missing field `pdn`"},
      {R"({})", "missing field `terms`"},
      {R"({"terms":"a","pdn":"b","marketing":null})", "invalid type: null, expected a string"},
      {R"(null)", "invalid type: null, expected struct ConsentCheckboxTexts"},
      {R"(["a","b","c"])", ""},
      {R"(["a","b"])", "invalid length 2, expected struct ConsentCheckboxTexts with 3 elements"},
      {R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
  };
  for (const ValueCase& c : cases)
    expect_outcome(deserialize_consent_texts_value(json::parse(c.json_text)), c.error, c.json_text);
  EXPECT_EQ(deserialize_consent_texts_value(json::parse(R"(["a","b","c"])")).value(),
            (ConsentCheckboxTexts{"a", "b", "c"}));
}

}  // namespace
}  // namespace novra::model
