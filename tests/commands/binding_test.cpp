// Argument binding: each argument type accepts exactly the JSON it should,
// and every refusal carries the text the front end has always seen.
#include <gtest/gtest.h>

#include "call_helpers.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/temp_home.hpp"

using namespace novra::commands;
using novra::commands::test_support::call_once;
using novra::commands::test_support::Answers;
using nlohmann::json;

namespace {

// Probe commands that answer what they were given, so a test can see both
// the refusals and the values that reach a body.
const std::vector<Command>& probes() {
  // The table is built once by a lambda that runs on first use. Each row gives a command name,
  // Sync or Async, its argument keys and a body that echoes what it bound. opt turns an absent
  // optional into the marker <absent> so the answer shows the absence.
  static const std::vector<Command> table = [] {
    using enum Mode;
    auto opt = [](const auto& v) { return v ? json(*v) : json("<absent>"); };
    return std::vector<Command>{
        row("probe_text", Sync, {"v"}, [](Text v) { return json(v); }),
        row("probe_opt_text", Sync, {"v"}, [=](OptText v) { return opt(v); }),
        row("probe_bool", Sync, {"v"}, [](bool v) { return json(v); }),
        row("probe_f64", Sync, {"v"}, [](double v) { return json(v); }),
        row("probe_u16", Sync, {"v"}, [](std::uint16_t v) { return json(v); }),
        row("probe_u32", Sync, {"v"}, [](std::uint32_t v) { return json(v); }),
        row("probe_usize", Sync, {"v"}, [](std::uint64_t v) { return json(v); }),
        row("probe_opt_i64", Sync, {"v"}, [=](OptI64 v) { return opt(v); }),
        row("probe_json", Sync, {"v"}, [](Json v) { return json::array({v}); }),
        row("probe_opt_json", Sync, {"v"}, [=](OptJson v) { return opt(v); }),
        row("probe_texts", Sync, {"v"}, [](Texts v) { return json(v); }),
        row("probe_record", Sync, {"v"}, [](UnreadRecord<"Agent"> v) { return v.value; }),
        row("probe_opt_record", Sync, {"v"},
            [](std::optional<UnreadRecord<"SshTarget">> v) { return v ? v->value : json("<absent>"); }),
        row("probe_records", Sync, {"v"},
            [](std::vector<UnreadRecord<"Attachment">> v) { return json(v.size()); }),
        row("probe_two", Async, {"a", "b"}, [](std::uint32_t a, Text b) { return json::array({a, b}); }),
    };
  }();
  return table;
}

// ok selects whether expected is matched against a successful answer or against an error text.
struct Case {
  std::string command;
  std::string args;      // the argument body as JSON text
  bool ok;
  std::string expected;  // the answer's JSON text, or the error text
};

class Binding : public ::testing::TestWithParam<Case> {};

// Each case gets a fresh dispatcher over the probe table and compares the whole answer text, so
// both value output and error wording are checked.
TEST_P(Binding, AcceptsOrRefusesAsTheTypeSays) {
  novra::platform::HeadlessShell shell;
  Dispatcher d(shell, probes());
  const Case& c = GetParam();
  Answer a = call_once(d, c.command, json::parse(c.args));
  EXPECT_EQ(a.ok, c.ok) << a.text;
  EXPECT_EQ(a.text, c.expected);
}

// err builds the full refusal text through args_error, naming the command and the key, which
// defaults to v as in every probe.
std::string err(std::string_view cmd, std::string_view detail, std::string_view key = "v") {
  return args_error(key, cmd, detail);
}

// Integers print as they are and doubles keep a fraction, so 300 becomes 300.0, and JSON values
// come back with sorted keys. 8.0 still counts as floating point for u32, and each bound is the
// type's exact maximum. A body that is not an object counts as missing every key, yet an optional
// argument then binds as absent. With several arguments the first failure in parameter order is
// reported and extra keys are ignored.
INSTANTIATE_TEST_SUITE_P(
    Types, Binding,
    ::testing::Values(
        // text
        Case{"probe_text", R"({"v":"a"})", true, R"("a")"},
        Case{"probe_text", R"({"v":""})", true, R"("")"},
        Case{"probe_text", R"({})", false, err("probe_text", "command probe_text missing required key v")},
        Case{"probe_text", R"({"v":null})", false, err("probe_text", "invalid type: null, expected a string")},
        Case{"probe_text", R"({"v":5})", false, err("probe_text", "invalid type: integer `5`, expected a string")},
        Case{"probe_text", R"({"v":-5})", false, err("probe_text", "invalid type: integer `-5`, expected a string")},
        Case{"probe_text", R"({"v":[1]})", false, err("probe_text", "invalid type: sequence, expected a string")},
        Case{"probe_text", R"({"v":{}})", false, err("probe_text", "invalid type: map, expected a string")},
        // optional text
        Case{"probe_opt_text", R"({})", true, R"("<absent>")"},
        Case{"probe_opt_text", R"({"v":null})", true, R"("<absent>")"},
        Case{"probe_opt_text", R"({"v":""})", true, R"("")"},
        Case{"probe_opt_text", R"({"v":true})", false,
             err("probe_opt_text", "invalid type: boolean `true`, expected a string")},
        // boolean
        Case{"probe_bool", R"({"v":false})", true, "false"},
        Case{"probe_bool", R"({"v":1})", false, err("probe_bool", "invalid type: integer `1`, expected a boolean")},
        Case{"probe_bool", R"({"v":"true"})", false,
             err("probe_bool", "invalid type: string \"true\", expected a boolean")},
        Case{"probe_bool", R"({"v":null})", false, err("probe_bool", "invalid type: null, expected a boolean")},
        // numbers
        Case{"probe_f64", R"({"v":300})", true, "300.0"},
        Case{"probe_f64", R"({"v":-2.5})", true, "-2.5"},
        Case{"probe_f64", R"({"v":"1"})", false, err("probe_f64", "invalid type: string \"1\", expected f64")},
        Case{"probe_u32", R"({"v":0})", true, "0"},
        Case{"probe_u32", R"({"v":4294967295})", true, "4294967295"},
        Case{"probe_u32", R"({"v":-1})", false, err("probe_u32", "invalid value: integer `-1`, expected u32")},
        Case{"probe_u32", R"({"v":4294967296})", false,
             err("probe_u32", "invalid value: integer `4294967296`, expected u32")},
        Case{"probe_u32", R"({"v":1.5})", false, err("probe_u32", "invalid type: floating point `1.5`, expected u32")},
        Case{"probe_u32", R"({"v":8.0})", false, err("probe_u32", "invalid type: floating point `8.0`, expected u32")},
        Case{"probe_u32", R"({"v":"8"})", false, err("probe_u32", "invalid type: string \"8\", expected u32")},
        Case{"probe_u16", R"({"v":65535})", true, "65535"},
        Case{"probe_u16", R"({"v":65536})", false, err("probe_u16", "invalid value: integer `65536`, expected u16")},
        Case{"probe_u16", R"({"v":8080.5})", false,
             err("probe_u16", "invalid type: floating point `8080.5`, expected u16")},
        Case{"probe_usize", R"({"v":18446744073709551615})", true, "18446744073709551615"},
        Case{"probe_usize", R"({"v":-1})", false, err("probe_usize", "invalid value: integer `-1`, expected usize")},
        Case{"probe_opt_i64", R"({"v":12})", true, "12"},
        Case{"probe_opt_i64", R"({"v":-9223372036854775808})", true, "-9223372036854775808"},
        Case{"probe_opt_i64", R"({"v":null})", true, R"("<absent>")"},
        Case{"probe_opt_i64", R"({"v":9223372036854775808})", false,
             err("probe_opt_i64", "invalid value: integer `9223372036854775808`, expected i64")},
        Case{"probe_opt_i64", R"({"v":1.5})", false,
             err("probe_opt_i64", "invalid type: floating point `1.5`, expected i64")},
        Case{"probe_opt_i64", R"({"v":"12"})", false,
             err("probe_opt_i64", "invalid type: string \"12\", expected i64")},
        // JSON values
        Case{"probe_json", R"({"v":null})", true, "[null]"},
        Case{"probe_json", R"({"v":{"b":1,"a":[2]}})", true, R"([{"a":[2],"b":1}])"},
        Case{"probe_json", R"({})", false, err("probe_json", "command probe_json missing required key v")},
        Case{"probe_opt_json", R"({"v":null})", true, R"("<absent>")"},
        Case{"probe_opt_json", R"({"v":"x"})", true, R"("x")"},
        // lists
        Case{"probe_texts", R"({"v":[]})", true, "[]"},
        Case{"probe_texts", R"({"v":["a","b"]})", true, R"(["a","b"])"},
        Case{"probe_texts", R"({"v":["a",1]})", false,
             err("probe_texts", "invalid type: integer `1`, expected a string")},
        Case{"probe_texts", R"({"v":{"a":1}})", false, err("probe_texts", "invalid type: map, expected a sequence")},
        Case{"probe_texts", R"({"v":null})", false, err("probe_texts", "invalid type: null, expected a sequence")},
        // records
        Case{"probe_record", R"({"v":{"id":"a"}})", true, R"({"id":"a"})"},
        Case{"probe_record", R"({"v":"x"})", false,
             err("probe_record", "invalid type: string \"x\", expected struct Agent")},
        Case{"probe_record", R"({"v":null})", false,
             err("probe_record", "invalid type: null, expected struct Agent")},
        Case{"probe_opt_record", R"({"v":null})", true, R"("<absent>")"},
        Case{"probe_opt_record", R"({"v":7})", false,
             err("probe_opt_record", "invalid type: integer `7`, expected struct SshTarget")},
        Case{"probe_records", R"({"v":[{},{}]})", true, "2"},
        Case{"probe_records", R"({"v":[{},1]})", false,
             err("probe_records", "invalid type: integer `1`, expected struct Attachment")},
        // strings in errors are quoted and escaped
        Case{"probe_u32", R"({"v":"a\"b\\c\nd"})", false,
             err("probe_u32", "invalid type: string \"a\\\"b\\\\c\\nd\", expected u32")},
        // the argument body itself
        Case{"probe_text", R"([])", false, err("probe_text", "command probe_text missing required key v")},
        Case{"probe_text", R"("x")", false, err("probe_text", "command probe_text missing required key v")},
        Case{"probe_text", R"(null)", false, err("probe_text", "command probe_text missing required key v")},
        Case{"probe_opt_text", R"([])", true, R"("<absent>")"},
        // several arguments: the first failure in parameter order is reported
        Case{"probe_two", R"({"a":"x","b":1})", false,
             err("probe_two", "invalid type: string \"x\", expected u32", "a")},
        Case{"probe_two", R"({"b":1})", false, err("probe_two", "command probe_two missing required key a", "a")},
        Case{"probe_two", R"({"a":1,"b":"y","extra":[1,2]})", true, R"([1,"y"])"}));

// A bytes payload gives no keyed values, so even the optional text argument is refused with the
// bytes-payload text instead of binding as absent.
TEST(BindingBytes, EveryKeyedArgumentRefusesABytesPayload) {
  novra::platform::HeadlessShell shell;
  Dispatcher d(shell, probes());
  for (const char* name : {"probe_text", "probe_opt_text"}) {
    Answers answers;
    Call c = answers.make("x", name, nullptr);
    c.bytes = "raw";
    d.call(std::move(c));
    EXPECT_EQ(answers.get("x").text,
              err(name, std::string("command ") + name + " expected a value for key v but the IPC call used a bytes payload"));
  }
}

// The examples the front end's own error handling was written against.
TEST(BindingOfRealCommands, AnswersTheKnownTexts) {
  // The default command table is used here, so some bodies really run and need the temporary home.
  novra::test::TempHome home;  // bodies that run reach the data folder
  novra::platform::HeadlessShell shell;
  Dispatcher d(shell);
  EXPECT_EQ(call_once(d, "clear_history").text,
            "invalid args `agentId` for command `clear_history`: command clear_history missing required key agentId");
  EXPECT_EQ(call_once(d, "bridge_live_subscribe").text,
            "invalid args `agentId` for command `bridge_live_subscribe`: command bridge_live_subscribe missing "
            "required key agentId");
  // Errors name the key and the command; a negative limit fails the u32 range and a string limit
  // fails the u32 type.
  EXPECT_EQ(call_once(d, "bridge_activity", {{"limit", -1}, {"hours", 48}}).text,
            "invalid args `limit` for command `bridge_activity`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(call_once(d, "bridge_activity", {{"limit", "8"}}).text,
            "invalid args `limit` for command `bridge_activity`: invalid type: string \"8\", expected u32");
  EXPECT_EQ(call_once(d, "agent_control_real", {{"agentId", "a"}, {"action", "stop"}}).text,
            "invalid args `confirm` for command `agent_control_real`: command agent_control_real missing required "
            "key confirm");
  EXPECT_EQ(call_once(d, "set_agent_setting", {{"agentId", "a"}, {"key", "k"}, {"value", "true"}}).text,
            "invalid args `value` for command `set_agent_setting`: invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(call_once(d, "delete_chat_message",
                      {{"agentId", "a"}, {"index", 1.5}, {"role", "user"}, {"text", "t"}})
                .text,
            "invalid args `index` for command `delete_chat_message`: invalid type: floating point `1.5`, expected usize");
  // Records are read by the model's readers, with their details.
  EXPECT_EQ(call_once(d, "add_agent", {{"agent", {{"id", "a"}}}}).text,
            "invalid args `agent` for command `add_agent`: missing field `name`");
  EXPECT_EQ(call_once(d, "discover_agents", {{"target", {{"port", 22}}}}).text,
            "invalid args `target` for command `discover_agents`: missing field `host`");
  // A null target reaches the body as "this computer": tests/agents covers it
  // under a temporary home (the scan reads the profile folder).
  EXPECT_EQ(call_once(d, "bridge_consent_accept",
                      {{"terms", true}, {"pdn", true}, {"marketing", false},
                       {"checkboxTexts", {{"terms", "a"}, {"pdn", "b"}}}})
                .text,
            "invalid args `checkboxTexts` for command `bridge_consent_accept`: missing field `marketing`");
  // Three strings for checkboxTexts get through binding, so the body runs and the answer is the
  // session text rather than a binding error.
  EXPECT_EQ(call_once(d, "bridge_consent_accept",
                      {{"terms", true}, {"pdn", true}, {"marketing", false}, {"checkboxTexts", {"a", "b", "c"}}})
                .text,
            "Сессия не найдена — выполните вход");
  // A null attachments on chat_stream binds as absent and the body reports the unknown agent,
  // whereas send_files_to_agent refuses a null attachments.
  EXPECT_EQ(call_once(d, "chat_stream", {{"agentId", "a"}, {"text", "t"}, {"attachments", nullptr}}).text,
            "Агент 'a' не найден");
  EXPECT_EQ(call_once(d, "send_files_to_agent", {{"agentId", "a"}, {"attachments", nullptr}, {"message", "m"}}).text,
            "invalid args `attachments` for command `send_files_to_agent`: invalid type: null, expected a sequence");
  // Range checks apply inside records too: apiPort 70000 fails the u16 bound, as port 65536 does
  // on its own.
  EXPECT_EQ(call_once(d, "set_config", {{"config", {{"apiPort", 70000}}}}).text,
            "invalid args `config` for command `set_config`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(call_once(d, "lbw_bridge_status", {{"port", 65536}}).text,
            "invalid args `port` for command `lbw_bridge_status`: invalid value: integer `65536`, expected u16");
}

}  // namespace

namespace {

// nested repeats open levels times, puts inner in the middle and closes with as many close
// characters; when open is several characters, only the count of close matters.
std::string nested(int levels, const std::string& open, const std::string& inner, char close) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  return out + inner + std::string(levels, close);
}

}  // namespace

// Argument text from outside is read with the reader's nesting bound, so a
// hostile body is refused with the reader's error instead of exhausting the
// stack in the copy and dump every transport makes of the value.
TEST(CallText, IsReadWithTheNestingBoundAndRefusedWithTheReadersError) {
  struct TextCase {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The outer braces plus 126 arrays make 127 levels, the deepest value the reader accepts.
  const std::string deepest = "{\"v\":" + nested(126, "[", "1", ']') + "}";  // 127 levels in all
  // The column marks where the 128th level opens: 128 for bare brackets, 132 after the
  // five-character object prefix, and 636 for nested objects, where each level adds five
  // characters.
  const std::vector<TextCase> cases = {
      {"", ""},
      {R"({"v":[1,{"a":null}]})", ""},
      {deepest, ""},
      {nested(128, "[", "", ']'), "recursion limit exceeded at line 1 column 128"},
      {nested(100000, "[", "", ']'), "recursion limit exceeded at line 1 column 128"},
      {nested(100000, "{\"a\":", "1", '}'), "recursion limit exceeded at line 1 column 636"},
      {"{\"v\":" + nested(100000, "[", "", ']') + "}", "recursion limit exceeded at line 1 column 132"},
      {std::string(100000, '['), "recursion limit exceeded at line 1 column 128"},
      {"not json", "expected ident at line 1 column 2"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = parse_call_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text.substr(0, 40) << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text.substr(0, 40);
      EXPECT_EQ(r.error(), c.error) << c.text.substr(0, 40);
    }
  }
  // Empty text parses to an empty object, not to null.
  EXPECT_EQ(*parse_call_json(""), json::object());

  // The deepest accepted value goes through the dispatcher (copied, dumped)
  // and comes back whole.
  novra::platform::HeadlessShell shell;
  Dispatcher d(shell, probes());
  // probe_json wraps its value in one more array, so the answer shows 127 brackets around the 1.
  Answer a = call_once(d, "probe_json", *parse_call_json(deepest));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "[" + nested(126, "[", "1", ']') + "]");
}

// The id of a refused call is found in its top object only, whatever comes
// before it; when it cannot be read there is none.
TEST(CallText, TheIdOfARefusedCallIsRecoveredFromItsTopObject) {
  // deep is 100000 levels of brackets, far past the nesting bound, placed before or after the id
  // and as the id itself.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    std::string text;
    json id;  // null: none
  } cases[] = {
      {R"({"id":7,"args":)" + deep + "}", 7},
      {R"({"args":)" + deep + R"(,"id":"c-1"})", "c-1"},
      {R"( {"cmd":"x", "id" : {"n":[1,2]} ,"bad":})", {{"n", {1, 2}}}},
      {R"({"\u0069d":3,"x":})", 3},                                  // the key escaped
      {R"({"s":"\"id\":5,{[","id":6,"x":})", 6},                     // brackets and quotes in a string
      {R"({"args":{"id":1},"x":})", nullptr},                         // a nested id is not the call's
      {R"({"args":[{"id":1}],"x":})", nullptr},
      {R"({"id":)" + deep + "}", nullptr},                            // the id itself too deep
      {R"({"id":tru})", nullptr},
      {R"({"id" 1})", nullptr},
      {R"([{"id":1}])", nullptr},
      {R"({"a":"unterminated)", nullptr},
      {"", nullptr},
  };
  // recover_call_id looks only at the top object. It copes with escaped keys and with brackets or
  // quotes inside strings. It gives nothing for an id nested deeper, an id value too deep or
  // malformed, a missing colon, a top-level array, an unterminated string or empty text.
  for (const auto& c : cases) {
    auto id = recover_call_id(c.text);
    if (c.id.is_null())
      EXPECT_FALSE(id) << c.text.substr(0, 60) << " -> " << (id ? id->dump() : "");
    else
      EXPECT_EQ(id, std::optional<json>(c.id)) << c.text.substr(0, 60);
  }
}
