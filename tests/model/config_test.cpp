// config.json and the set_config / get_config forms of the settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/config.hpp"
#include "model_test_util.hpp"

namespace novra::model {
namespace {

using nlohmann::json;
using test::expect_outcome;

// Moves every field away from its default. The values include a TTL of 0, a non-ASCII agent name,
// an escaped quote in a voice value and a fractional pill position, so the golden file and the
// round trips cover escaping, UTF-8 and float output.
Config full_config() {
  Config c;
  c.maxConcurrent = 4;
  c.claudeTimeoutSec = 1200;
  c.apiPort = 9000;
  c.apiEnabled = true;
  c.supportAgentUrl = "https://support.example";
  c.supportAgentId = "helpdesk";
  c.mobileSendEnabled = false;
  c.allowedMobileAgents = {"a1", "агент-2"};
  c.deviceTokenTtlDays = 0;
  c.sshOauthTokenPath = "/home/u/.token";
  c.voices = {{"a1", "ru_RU-irina-medium"}, {"a2", "ru_RU-denis-medium"}};
  c.ttsBridgeUrl = "https://tts.example";
  c.elevenVoices = {{"a1", "v\"1"}};
  c.pillHotkey = "Ctrl+Alt+P";
  c.pillPos = PillPos{120, 40.5};
  return c;
}

// Reading an empty object or an empty array gives exactly these defaults, from text and from a
// parsed value alike. So every field is optional in both forms.
TEST(Config, DefaultsMatchTheBuiltInValues) {
  Config c = config_default();
  EXPECT_EQ(c.maxConcurrent, 2u);
  EXPECT_EQ(c.claudeTimeoutSec, 600u);
  EXPECT_EQ(c.apiPort, 8741);
  EXPECT_FALSE(c.apiEnabled);
  EXPECT_EQ(c.supportAgentId, "suppdsk");
  EXPECT_TRUE(c.mobileSendEnabled);
  EXPECT_EQ(c.deviceTokenTtlDays, 30u);
  EXPECT_EQ(c.sshRemoteOauthTokenPath, "/Users/kel/.novra-agents-token");
  EXPECT_EQ(c.ttsEngine, "elevenlabs");
  EXPECT_EQ(c.pillHotkey, "CmdOrCtrl+Shift+Space");
  EXPECT_EQ(c.pushGatewayUrl, std::string(kMakerApiBase) + "/push/direct");
  EXPECT_FALSE(c.pillPos);
  EXPECT_EQ(deserialize_config("{}").value(), c);
  EXPECT_EQ(deserialize_config("[]").value(), c);
  EXPECT_EQ(deserialize_config_value(json::object()).value(), c);
  EXPECT_EQ(deserialize_config_value(json::array()).value(), c);
}

// The pretty writer must match the stored golden files byte for byte, so any change to field
// order, indentation or number format fails here. Reading the full golden file back must give the
// same Config.
TEST(Config, GoldenFilesAreByteExact) {
  EXPECT_EQ(serialize_config_pretty(config_default()), test::read_golden("config_default.json"));
  EXPECT_EQ(serialize_config_pretty(full_config()), test::read_golden("config_full.json"));
  EXPECT_EQ(deserialize_config(test::read_golden("config_full.json")).value(), full_config());
}

// Strips spaces and newlines that sit outside string literals from the pretty text, and expects
// the compact writer to produce exactly that. A quote preceded by a backslash does not toggle
// in_string, so the value v\"1 is kept as one string with its inner spacing intact.
TEST(Config, CompactFormDiffersOnlyInSpacing) {
  std::string pretty = serialize_config_pretty(full_config());
  std::string stripped;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '"' && (i == 0 || pretty[i - 1] != '\\')) in_string = !in_string;
    if (!in_string && (c == ' ' || c == '\n')) continue;
    stripped.push_back(c);
  }
  EXPECT_EQ(serialize_config(full_config()), stripped);
  // `,"pillPos":null}` is 16 characters long, so rfind landing at size minus 16 shows that an
  // absent pill position is written last and as null rather than left out.
  EXPECT_EQ(serialize_config(config_default()).rfind(",\"pillPos\":null}"),
            serialize_config(config_default()).size() - 16);
}

TEST(Config, RoundTripsEveryForm) {
  Config c = full_config();
  EXPECT_EQ(deserialize_config(serialize_config(c)).value(), c);
  EXPECT_EQ(deserialize_config_value(json::parse(serialize_config(c))).value(), c);
  // The positional form of the same values.
  json arr = json::array();
  json obj = json::parse(serialize_config(c));
  const char* order[] = {"maxConcurrent", "claudeTimeoutSec", "apiPort", "apiEnabled",
                         "supportAgentUrl", "supportAgentId", "mobileSendEnabled",
                         "allowedMobileAgents", "deviceTokenTtlDays", "sshOauthTokenPath",
                         "sshRemoteOauthTokenPath", "voices", "ttsBridgeUrl", "ttsEngine",
                         "elevenVoices", "pushGatewayUrl", "pillHotkey", "pillPos"};
  for (const char* k : order) arr.push_back(obj[k]);
  EXPECT_EQ(deserialize_config_value(arr).value(), c);
  EXPECT_EQ(deserialize_config_value_seq(arr).value(), c);
  EXPECT_EQ(deserialize_config(arr.dump()).value(), c);
  // config_field_index returns each name's position and 18, one past the last, for any name it
  // does not know. Matching is case sensitive, so "MaxConcurrent" counts as unknown.
  for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(config_field_index(order[i]), i);
  EXPECT_EQ(config_field_index("MaxConcurrent"), 18u);
  EXPECT_EQ(config_field_index("unknown"), 18u);
}

struct TextCase {
  const char* text;
  const char* error;  // "" : reads
};

// Reading from text appends the line and column where the problem was detected. For example, 1e3
// is reported as the float 1000.0 and refused for a u16 even though its value is whole, and 2^64
// is read as a float. Unknown keys are skipped even when their values are nested or of the wrong
// type, as "extra" and "ApiPort" show.
TEST(Config, ReadsFromTextByTheSharedRules) {
  const TextCase cases[] = {
      {"{\"maxConcurrent\":4}", ""},
      {"[3,900,9000]", ""},
      {"{\"apiPort\":65535}", ""},
      {"{\"apiPort\":65536}", "invalid value: integer `65536`, expected u16 at line 1 column 16"},
      {"{\"apiPort\":-1}", "invalid value: integer `-1`, expected u16 at line 1 column 13"},
      {"{\"apiPort\":8741.5}", "invalid type: floating point `8741.5`, expected u16 at line 1 column 17"},
      {"{\"apiPort\":1e3}", "invalid type: floating point `1000.0`, expected u16 at line 1 column 14"},
      {"{\"apiPort\":\"80\"}", "invalid type: string \"80\", expected u16 at line 1 column 15"},
      {"{\"maxConcurrent\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"{\"claudeTimeoutSec\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 40"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"x\"", "invalid type: string \"x\", expected struct Config at line 1 column 3"},
      {"7", "invalid type: integer `7`, expected struct Config at line 1 column 1"},
      {"{\"supportAgentUrl\":null}", "invalid type: null, expected a string at line 1 column 23"},
      {"{\"apiEnabled\":null}", "invalid type: null, expected a boolean at line 1 column 18"},
      {"{\"allowedMobileAgents\":null}", "invalid type: null, expected a sequence at line 1 column 27"},
      {"{\"allowedMobileAgents\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 25"},
      {"{\"voices\":[]}", "invalid type: sequence, expected a map at line 1 column 10"},
      {"{\"voices\":{\"a\":true}}", "invalid type: boolean `true`, expected a string at line 1 column 19"},
      {"{\"pillPos\":null}", ""},
      {"{\"pillPos\":\"here\"}", "invalid type: string \"here\", expected struct PillPos at line 1 column 17"},
      {"{\"pillPos\":{\"y\":1}}", "missing field `x` at line 1 column 18"},
      {"{\"pillPos\":[1]}", "invalid length 1, expected struct PillPos with 2 elements at line 1 column 14"},
      {"{\"pillPos\":[1,2,3]}", "trailing characters at line 1 column 17"},
      {"{\"pillPos\":[1,2,]}", "trailing comma at line 1 column 17"},
      {"{\"pillPos\":{\"x\":1,\"x\":2,\"y\":3}}", "duplicate field `x` at line 1 column 21"},
      {"{\"pillPos\":{\"x\":null,\"y\":3}}", "invalid type: null, expected f64 at line 1 column 20"},
      {"{\"apiEnabled\":true,\n\"apiEnabled\":false}", "duplicate field `apiEnabled` at line 2 column 12"},
      {"{\"extra\":{\"deep\":[1,{\"x\":null}]},\"apiPort\":1}", ""},
      {"{\"ApiPort\":\"not a port\"}", ""},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const TextCase& c : cases) expect_outcome(deserialize_config(c.text), c.error, c.text);

  EXPECT_EQ(deserialize_config("{\"maxConcurrent\":4}")->maxConcurrent, 4u);
  // A three-element array sets only the first three positions: maxConcurrent, claudeTimeoutSec and
  // apiPort. Every later field, such as ttsEngine, keeps its default.
  Config arr = deserialize_config("[3,900,9000]").value();
  EXPECT_EQ(arr.maxConcurrent, 3u);
  EXPECT_EQ(arr.claudeTimeoutSec, 900u);
  EXPECT_EQ(arr.apiPort, 9000);
  EXPECT_EQ(arr.ttsEngine, "elevenlabs");
  // A repeated key inside the voices map is not an error, and the last value wins. A repeated
  // struct field, such as apiEnabled, is rejected.
  EXPECT_EQ(deserialize_config("{\"voices\":{\"a\":\"1\",\"a\":\"2\"}}")->voices,
            (std::map<std::string, std::string>{{"a", "2"}}));
}

// The 18-element array is the full positional form and is accepted. A 19th element is rejected
// from a parsed value. From text it is reported as trailing characters at column size-1, which is
// where the extra 1 sits, just before the closing bracket.
TEST(Config, NineteenElementsAreTooMany) {
  json arr = json::parse("[2,600,8741,false,\"\",\"suppdsk\",true,[],30,\"\",\"p\",{},\"\",\"e\",{},\"u\",\"h\",null]");
  ASSERT_TRUE(deserialize_config_value(arr));
  arr.push_back(1);
  EXPECT_EQ(deserialize_config_value(arr).error(), "invalid length 19, expected fewer elements in array");
  std::string text = arr.dump();
  auto r = deserialize_config(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "trailing characters at line 1 column " + std::to_string(text.size() - 1));
}

struct ValueCase {
  const char* json_text;
  const char* error;
};

// Reading from a parsed value gives the same messages without a position. In "[1,2,3,true]" the
// fourth slot is apiEnabled, so an integer 4 there fails as a non-boolean.
TEST(Config, ReadsFromValuesWithoutPositions) {
  const ValueCase cases[] = {
      {"{\"apiPort\":70000}", "invalid value: integer `70000`, expected u16"},
      {"{\"apiPort\":-5}", "invalid value: integer `-5`, expected u16"},
      {"{\"apiPort\":22.0}", "invalid type: floating point `22.0`, expected u16"},
      {"{\"supportAgentUrl\":null}", "invalid type: null, expected a string"},
      {"{\"pillPos\":null}", ""},
      {"{\"pillPos\":[10,20]}", ""},
      {"{\"pillPos\":[10,20,30]}", "invalid length 3, expected fewer elements in array"},
      {"{\"pillPos\":[10]}", "invalid length 1, expected struct PillPos with 2 elements"},
      {"{\"pillPos\":{\"y\":2}}", "missing field `x`"},
      {"{\"pillPos\":true}", "invalid type: boolean `true`, expected struct PillPos"},
      {"\"cfg\"", "invalid type: string \"cfg\", expected struct Config"},
      {"null", "invalid type: null, expected struct Config"},
      {"[1,2,3,true]", ""},
      {"[1,2,3,4]", "invalid type: integer `4`, expected a boolean"},
  };
  for (const ValueCase& c : cases)
    expect_outcome(deserialize_config_value(json::parse(c.json_text)), c.error, c.json_text);
  EXPECT_EQ(deserialize_config_value(json::parse("{\"pillPos\":[10,20]}"))->pillPos,
            (PillPos{10.0, 20.0}));
  // The _seq variant accepts only arrays and rejects an object outright.
  EXPECT_EQ(deserialize_config_value_seq(json::object()).error(),
            "invalid type: map, expected struct Config");
}

// Pill coordinates are always written with a fractional part, so 120 becomes 120.0. Reading
// ignores unknown keys such as z. Errors read from text carry a line and column.
TEST(PillPos, WritesFloatsWithTheirFraction) {
  EXPECT_EQ(serialize_pill_pos({120, 40.5}), R"({"x":120.0,"y":40.5})");
  EXPECT_EQ(serialize_pill_pos_pretty({120, 40.5}), "{\n  \"x\": 120.0,\n  \"y\": 40.5\n}");
  EXPECT_EQ(deserialize_pill_pos(R"({"x":120.0,"y":40.5,"z":1})").value(), (PillPos{120, 40.5}));
  EXPECT_EQ(deserialize_pill_pos("[10,20]").value(), (PillPos{10, 20}));
  EXPECT_EQ(deserialize_pill_pos_value(json::parse("[1,2]")).value(), (PillPos{1, 2}));
  EXPECT_EQ(deserialize_pill_pos_value_seq(json::parse("[1]")).error(),
            "invalid length 1, expected struct PillPos with 2 elements");
  EXPECT_EQ(deserialize_pill_pos("{\"y\":1}").error(), "missing field `x` at line 1 column 7");
}

}  // namespace
}  // namespace novra::model
