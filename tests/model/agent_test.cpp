// agents.json, the add_agent argument and the connector records inside.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/agent.hpp"
#include "model_test_util.hpp"

namespace novra::model {
namespace {

using nlohmann::json;
using test::expect_outcome;

// Only the required fields and the connector kind are set, so every optional key stays unset and
// compact output omits it.
Agent plain_agent() {
  Agent a;
  a.id = "a1";
  a.name = "Анна";
  a.role = "Ассистент";
  a.model = "sonnet";
  a.status = "online";
  a.avatarInitial = "А";
  a.color = "#7c3aed";
  a.connector.kind = "local";
  return a;
}

// Every optional field is set. The id contains a colon, a slash and a space, the token contains a
// quote to test escaping, and a subagent description contains a tab. unread is 4294967295, the
// largest u32. configDir is set to an empty string, which counts as present.
Agent full_agent() {
  Agent a = plain_agent();
  a.id = "ssh:mac/anna bot";
  a.avatarPath = "/home/u/.novra-agents/avatars/a1.png";
  a.connector.kind = "ssh";
  a.connector.configDir = "";
  a.connector.host = "mac.local";
  a.connector.port = 22;
  a.connector.user = "anna";
  a.connector.keyPath = "~/.ssh/id_ed25519";
  a.connector.url = "http://127.0.0.1:9/agent";
  a.connector.token = "t0k\"en";
  a.connector.directLocal = DirectLocal{"~/uploads", {"mac.local", "192.168.1.5"}};
  a.unread = 4294967295u;
  a.settings = {{"office", true}, {"voice", false}};
  a.apiBaseUrl = "https://llm.example/v1";
  a.apiKeyFile = "/home/u/key.txt";
  a.subagents = {{"s1", "Поиск", "ищет\tв сети"}, {"s2", "Код", ""}};
  return a;
}

// Pretty output must match the golden file byte for byte, and reading that file must give back the
// same two agents. An empty list is written as "[]" and read back as empty.
TEST(Agent, GoldenAgentsFileIsByteExact) {
  std::vector<Agent> list = {plain_agent(), full_agent()};
  EXPECT_EQ(serialize_agent_list_pretty(list), test::read_golden("agents.json"));
  EXPECT_EQ(read_agent_list(test::read_golden("agents.json")).value(), list);
  EXPECT_EQ(serialize_agent_list_pretty({}), "[]");
  EXPECT_EQ(read_agent_list("[]").value().size(), 0u);
}

// Unset optional keys are left out, but unread 0 and an empty settings map are always written. A
// key set to an empty string is written at its declared place, with avatarPath after color and
// apiKeyFile at the end. The last two checks round-trip the full agent through both the text
// reader and the JSON-value reader.
TEST(Agent, CompactFormLeavesOutUnsetKeys) {
  EXPECT_EQ(serialize_agent(plain_agent()),
            R"({"id":"a1","name":"Анна","role":"Ассистент","model":"sonnet","status":"online",)"
            R"("avatarInitial":"А","color":"#7c3aed","connector":{"kind":"local"},"unread":0,"settings":{}})");
  Agent a = plain_agent();
  a.avatarPath = "";
  a.apiKeyFile = "";
  EXPECT_EQ(serialize_agent(a),
            R"({"id":"a1","name":"Анна","role":"Ассистент","model":"sonnet","status":"online",)"
            R"("avatarInitial":"А","color":"#7c3aed","avatarPath":"","connector":{"kind":"local"},)"
            R"("unread":0,"settings":{},"apiKeyFile":""})");
  EXPECT_EQ(deserialize_agent(serialize_agent(full_agent())).value(), full_agent());
  EXPECT_EQ(deserialize_agent_value(json::parse(serialize_agent(full_agent()))).value(), full_agent());
}

// Keys are written in declaration order with unset ones skipped. The reordered input below comes
// out as kind, host, port, token. Its "Local" keeps its case, and its empty host and zero port are
// kept because they are set.
TEST(Agent, ConnectorKeysComeInDeclarationOrder) {
  Connector c = full_agent().connector;
  EXPECT_EQ(serialize_connector(c),
            R"({"kind":"ssh","configDir":"","host":"mac.local","port":22,"user":"anna",)"
            R"("keyPath":"~/.ssh/id_ed25519","url":"http://127.0.0.1:9/agent","token":"t0k\"en",)"
            R"("directLocal":{"uploadsDir":"~/uploads","hostHints":["mac.local","192.168.1.5"]}})");
  EXPECT_EQ(serialize_connector(Connector{"mock"}), R"({"kind":"mock"})");
  // Whatever order the file had.
  auto r = deserialize_connector(R"({"token":"x","port":0,"kind":"Local","host":""})");
  ASSERT_TRUE(r);
  EXPECT_EQ(serialize_connector(*r), R"({"kind":"Local","host":"","port":0,"token":"x"})");
  EXPECT_EQ(serialize_direct_local(DirectLocal{"/up", {}}), R"({"uploadsDir":"/up","hostHints":[]})");
  EXPECT_EQ(serialize_subagent(SubAgent{"i", "n", ""}), R"({"id":"i","name":"n","description":""})");
}

const char* kConn = R"("connector":{"kind":"local"})";

// The base text is 117 characters long, and `extra` goes right after the connector. It must
// therefore start with a comma, and the first character of a key in `extra` falls at column 119.
std::string agent_with(const std::string& extra) {
  return R"({"id":"a","name":"n","role":"r","model":"m","status":"s","avatarInitial":"i","color":"c",)" +
         std::string(kConn) + extra + "}";
}

// An empty `error` means the text must be read without error.
struct Case {
  std::string text;
  std::string error;
};

TEST(Agent, ReadsFromTextByItsRules) {
  const std::string base = agent_with("");
  // Column numbers point at the last character of the offending token. For ,"unread":-1 the comma
  // is column 118, the key ends at 126 and the colon is at 127, so "-1" spans 128–129 and the
  // error is at 129. A duplicate "name" key is reported at 124, the end of that key. Missing
  // fields are reported at the closing brace. The array form is read by position with color at
  // index 6 and connector at index 8, so 9 elements are enough.
  const Case cases[] = {
      {base, ""},
      {agent_with(R"(,"unread":4294967295)"), ""},
      {agent_with(R"(,"unread":4294967296)"), "invalid value: integer `4294967296`, expected u32 at line 1 column 137"},
      {agent_with(R"(,"unread":-1)"), "invalid value: integer `-1`, expected u32 at line 1 column 129"},
      {agent_with(R"(,"unread":1.5)"), "invalid type: floating point `1.5`, expected u32 at line 1 column 130"},
      {agent_with(R"(,"unread":null)"), "invalid type: null, expected u32 at line 1 column 131"},
      {agent_with(R"(,"settings":{"x":"true"})"), "invalid type: string \"true\", expected a boolean at line 1 column 140"},
      {agent_with(R"(,"settings":{"x":null})"), "invalid type: null, expected a boolean at line 1 column 138"},
      {agent_with(R"(,"settings":[])"), "invalid type: sequence, expected a map at line 1 column 129"},
      {agent_with(R"(,"subagents":{})"), "invalid type: map, expected a sequence at line 1 column 130"},
      {agent_with(R"(,"subagents":[{"id":"s"}])"), "missing field `name` at line 1 column 141"},
      {agent_with(R"(,"subagents":[7])"), "invalid type: integer `7`, expected struct SubAgent at line 1 column 132"},
      {agent_with(R"(,"name":"again")"), "duplicate field `name` at line 1 column 124"},
      {agent_with(R"(,"Color":"x","avatarPath":null,"extra":{"a":[{}]})"), ""},
      {R"({"id":"a","name":"n","role":"r","model":"m","status":"s","avatarInitial":"i","connector":{"kind":"x"}})",
       "missing field `color` at line 1 column 102"},
      {R"({"name":"n"})", "missing field `id` at line 1 column 12"},
      {R"({"id":"a","name":"n","role":"r","model":"m","status":"s","avatarInitial":"i","color":"c","connector":null})",
       "invalid type: null, expected struct Connector at line 1 column 105"},
      {R"({"id":"a","name":"n","role":"r","model":"m","status":"s","avatarInitial":"i","color":"c","connector":{"Kind":"local"}})",
       "missing field `kind` at line 1 column 117"},
      {R"(["a","n","r","m","s","i","c",null,["mock"]])", ""},
      {R"(["a","n","r","m","s","i","c",null])", "invalid length 8, expected struct Agent with 14 elements at line 1 column 34"},
      {R"(["a","n","r","m","s","i","c"])", "invalid length 8, expected struct Agent with 14 elements at line 1 column 29"},
      {R"(["a","n","r","m","s","i","c",null,["mock"],0,{},null,null,[],1])",
       "trailing characters at line 1 column 62"},
      {"7", "invalid type: integer `7`, expected struct Agent at line 1 column 1"},
  };
  for (const Case& c : cases) expect_outcome(deserialize_agent(c.text), c.error, c.text);

  // Absent optional fields read as their defaults: unread 0, empty settings and subagents, and
  // unset avatarPath, apiBaseUrl and apiKeyFile.
  Agent a = deserialize_agent(base).value();
  EXPECT_EQ(a.unread, 0u);
  EXPECT_TRUE(a.settings.empty());
  EXPECT_TRUE(a.subagents.empty());
  EXPECT_FALSE(a.avatarPath || a.apiBaseUrl || a.apiKeyFile);
  // Key matching is exact, so "Color" is an unknown key and is ignored, and color keeps "c". An
  // explicit null for avatarPath reads as unset.
  Agent b = deserialize_agent(agent_with(R"(,"Color":"x","avatarPath":null)")).value();
  EXPECT_FALSE(b.avatarPath);
  EXPECT_EQ(b.color, "c");
  // Unlike the agent's own fields, a repeated key inside settings is not an error, and the last
  // value wins.
  auto settings = deserialize_agent(agent_with(R"(,"settings":{"x":true,"x":false})"))->settings;
  EXPECT_EQ(settings, (std::map<std::string, bool>{{"x", false}}));
}

// Port is a u16, so 70000 is refused as a value, while "22" and 22.5 are refused as types. A
// repeated host fails even when the first value is null. An array may stop after its required
// leading fields, as in the four-element connector or the one-element DirectLocal. Ten connector
// elements run past the 9 fields and fail as trailing characters.
TEST(Agent, ConnectorAndSubAgentFieldRules) {
  const Case cases[] = {
      {R"({"kind":"ssh","port":22})", ""},
      {R"({"kind":"ssh","port":"22"})", "invalid type: string \"22\", expected u16 at line 1 column 25"},
      {R"({"kind":"ssh","port":22.5})", "invalid type: floating point `22.5`, expected u16 at line 1 column 25"},
      {R"({"kind":"ssh","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 26"},
      {R"({"kind":"ssh","host":"a","host":"b"})", "duplicate field `host` at line 1 column 31"},
      {R"({"kind":"ssh","host":null,"host":"b"})", "duplicate field `host` at line 1 column 32"},
      {R"({"kind":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"kind":"l","directLocal":"x"})", "invalid type: string \"x\", expected struct DirectLocal at line 1 column 29"},
      {R"({"kind":"l","directLocal":{"hostHints":[]}})", "missing field `uploadsDir` at line 1 column 42"},
      {R"({"kind":"l","directLocal":{"uploadsDir":"u","hostHints":null}})",
       "invalid type: null, expected a sequence at line 1 column 60"},
      {R"({"kind":"l","directLocal":[]})", "invalid length 0, expected struct DirectLocal with 2 elements at line 1 column 28"},
      {R"({"kind":"l","directLocal":["u"]})", ""},
      {"[]", "invalid length 0, expected struct Connector with 9 elements at line 1 column 2"},
      {R"(["ssh",null,"h",2222])", ""},
      {R"(["ssh",null,null,null,null,null,null,null,null,null])", "trailing characters at line 1 column 48"},
  };
  for (const Case& c : cases) expect_outcome(deserialize_connector(c.text), c.error, c.text);
  Connector c = deserialize_connector(R"(["ssh",null,"h",2222])").value();
  EXPECT_EQ(c.host, "h");
  EXPECT_EQ(c.port, 2222);
  // The null at position 1 leaves configDir unset, and later missing positions also take their
  // defaults.
  EXPECT_FALSE(c.configDir);
  // configDir null reads as unset, and an unset field is not written back.
  EXPECT_EQ(serialize_connector(deserialize_connector(R"({"kind":"local","configDir":null})").value()),
            R"({"kind":"local"})");

  // description may be left out and then reads and writes as an empty string. An explicit null is
  // refused, unlike connector fields such as configDir.
  const Case subs[] = {
      {R"({"id":"i","name":"n"})", ""},
      {R"({"id":"i"})", "missing field `name` at line 1 column 10"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"i","name":"n","description":null})", "invalid type: null, expected a string at line 1 column 39"},
      {R"([])", "invalid length 0, expected struct SubAgent with 3 elements at line 1 column 2"},
      {R"(["i"])", "invalid length 1, expected struct SubAgent with 3 elements at line 1 column 5"},
      {R"(["i","n"])", ""},
  };
  for (const Case& c : subs) expect_outcome(deserialize_subagent(c.text), c.error, c.text);
  EXPECT_EQ(serialize_subagent(deserialize_subagent(R"({"id":"i","name":"n"})").value()),
            R"({"id":"i","name":"n","description":""})");
}

// These inputs are parsed into JSON values first, so the expected messages carry no line or
// column.
struct ValueCase {
  const char* json_text;
  const char* error;
};

// In value form, an array longer than the struct fails as "invalid length N, expected fewer
// elements in array" rather than as trailing characters. subagents may mix the object and array
// forms within one list.
TEST(Agent, ReadsTheAddAgentArgument) {
  const ValueCase cases[] = {
      {R"(["a","n","r","m","s","i","c",null,["mock"]])", ""},
      {R"(["a","n","r","m","s","i","c",null,["mock"],0,{},null,null,[],1])",
       "invalid length 15, expected fewer elements in array"},
      {R"(["a","n","r","m","s","i","c",null])", "invalid length 8, expected struct Agent with 14 elements"},
      {R"(["a","n","r","m","s","i","c",null,[]])", "invalid length 0, expected struct Connector with 9 elements"},
      {R"(["a","n","r","m","s","i","c",null,["mock",null,null,null,null,null,null,null,null,null]])",
       "invalid length 10, expected fewer elements in array"},
      {R"(["a","n","r","m","s","i","c",null,"mock"])", "invalid type: string \"mock\", expected struct Connector"},
      {R"({"id":"a","name":"n","role":"r","model":"m","status":"s","avatarInitial":"i","color":"c",
          "connector":{"kind":"http","port":-1}})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","name":"n","role":"r","model":"m","status":"s","avatarInitial":"i","color":"c",
          "connector":{"kind":"http"},"subagents":[{"id":"x","name":"y"},["p","q","r"]]})", ""},
      {R"({"id":"a","name":"n","role":"r","model":"m","status":"s","avatarInitial":"i","color":"c",
          "connector":{"kind":"http"},"subagents":"s1"})", "invalid type: string \"s1\", expected a sequence"},
      {R"({"id":"a","name":"n","role":"r","model":"m","status":"s","avatarInitial":"i","color":"c",
          "connector":{"kind":"http"},"subagents":[["p","q","r","s"]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"id":"a","name":"n","role":"r","model":"m","status":"s","avatarInitial":"i","color":"c",
          "connector":{"kind":"http","directLocal":["u",["h"],3]}})", "invalid length 3, expected fewer elements in array"},
      {R"("agent")", "invalid type: string \"agent\", expected struct Agent"},
  };
  for (const ValueCase& c : cases)
    expect_outcome(deserialize_agent_value(json::parse(c.json_text)), c.error, c.json_text);
  Agent a = deserialize_agent_value(json::parse(R"(["a","n","r","m","s","i","c",null,["mock"]])")).value();
  EXPECT_EQ(a.connector, Connector{"mock"});
  // The first element is valid, so the error comes from the integer 7 in position 1.
  EXPECT_EQ(deserialize_subagents_value(json::parse(R"([{"id":"x","name":"y"},7])")).error(),
            "invalid type: integer `7`, expected struct SubAgent");
  // Hand-built values hold signed integers even when they are positive.
  json v = json::parse(serialize_agent(plain_agent()));
  // nlohmann stores a literal 5 as a signed integer. The reader must therefore accept non-negative
  // signed values for the u32 and u16 fields.
  v["unread"] = 5;
  v["connector"]["port"] = static_cast<std::int64_t>(2222);
  Agent b = deserialize_agent_value(v).value();
  EXPECT_EQ(b.unread, 5u);
  EXPECT_EQ(b.connector.port, 2222);
}

// The index is the field's position in declaration order: 14 agent fields from id at 0 to
// subagents at 13, and connector fields up to directLocal at 8. Only an exact, case-sensitive key
// gives an index.
TEST(Agent, FieldIndexMatchesExactKeysOnly) {
  EXPECT_EQ(agent_field_index("id"), 0u);
  EXPECT_EQ(agent_field_index("subagents"), 13u);
  EXPECT_FALSE(agent_field_index("ID"));
  EXPECT_EQ(connector_field_index("directLocal"), 8u);
  EXPECT_FALSE(connector_field_index("directlocal"));
}

TEST(Agent, OneBadAgentFailsTheWholeFile) {
  std::string text = "[\n" + serialize_agent_pretty(plain_agent()) + ",\n" +
                     R"({"id":"b","connector":{"kind":"local","host":"x","host":"y"}})" + "\n]";
  EXPECT_EQ(read_agent_list(text).error(), "duplicate field `host` at line 16 column 55");
  EXPECT_EQ(read_agent_list("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_agent_list(" \n").error(), "EOF while parsing a value at line 2 column 0");
  EXPECT_EQ(read_agent_list(serialize_agent(plain_agent())).error(),
            "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
}  // namespace novra::model

namespace novra::model {
namespace {

// Every proper prefix of a real file is refused as cut short, never read as
// something else and never a crash.
TEST(Agent, EveryTruncationOfARealFileFailsAsEndOfText) {
  // Every length from 0 up to one byte short of the whole file is tried. rfind with position 0
  // checks that the error text starts with "EOF while parsing".
  for (const char* name : {"agents.json"}) {
    std::string text = test::read_golden(name);
    ASSERT_TRUE(read_agent_list(text));
    for (std::size_t len = 0; len < text.size(); ++len) {
      auto r = read_agent_list(std::string_view(text).substr(0, len));
      ASSERT_FALSE(r) << "prefix of " << len << " bytes read";
      EXPECT_EQ(r.error().rfind("EOF while parsing", 0), 0u) << len << ": " << r.error();
    }
  }
}

}  // namespace
}  // namespace novra::model
