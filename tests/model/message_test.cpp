// History files, messages and attachments in their stored, result, phone
// and argument forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/json_writer.hpp"
#include "model/message.hpp"
#include "model_test_util.hpp"

namespace novra::model {
namespace {

using nlohmann::json;
using test::expect_outcome;

// The user message has multi-line Cyrillic text, an mid and two attachments: one with a zero
// duration and one with none, so present-but-zero is told apart from absent. The agent message has
// quotes, a backslash and guillemets, a serverTs and a kind, but no mid and no attachments.
std::vector<Message> sample_history() {
  Message user;
  user.role = "user";
  user.text = "Привет!\nКак дела?";
  user.ts = "2026-03-05 14:07";
  user.attachments = {
      {"audio", "/home/u/.novra-agents/files/20260305-140701-001-voice.ogg", "voice.ogg", "audio/ogg", 0},
      {"image", "/p/i.png", "i.png", "image/png", std::nullopt}};
  user.mid = "c-1";
  Message agent;
  agent.role = "agent";
  agent.text = "Всё хорошо — «ответ» с \"кавычками\" и \\ слешем";
  agent.ts = "2026-03-05 14:08";
  agent.serverTs = "2026-03-05T11:08:00.123Z";
  agent.kind = "reply";
  return {user, agent};
}

TEST(Message, GoldenHistoryFileIsByteExact) {
  auto h = sample_history();
  // The same golden file pins both directions: the pretty text must match it byte for byte and
  // must read back to h.
  EXPECT_EQ(serialize_message_list_pretty(h), test::read_golden("history.json"));
  EXPECT_EQ(read_message_list(test::read_golden("history.json")).value(), h);
  EXPECT_EQ(serialize_message_list_pretty({}), "[]");
  EXPECT_TRUE(read_message_list("[]").value().empty());
  // An object at the top is refused before any element is looked at, hence column 0.
  EXPECT_EQ(read_message_list("{}").error(), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(Message, CompactPhoneAndBridgeForms) {
  Message m = sample_history()[1];
  m.mid = "m1";
  m.attachments = {{"document", "/f", "f.pdf", "application/pdf", 1500}};
  // The compact stored form follows field order: role, text, ts, attachments, mid, serverTs, kind.
  // Non-ASCII text and guillemets are written raw, and only the quote and backslash are escaped.
  EXPECT_EQ(serialize_message(m),
            R"({"role":"agent","text":"Всё хорошо — «ответ» с \"кавычками\" и \\ слешем","ts":"2026-03-05 14:08",)"
            R"("attachments":[{"kind":"document","path":"/f","name":"f.pdf","mime":"application/pdf","durationMs":1500}],)"
            R"("mid":"m1","serverTs":"2026-03-05T11:08:00.123Z","kind":"reply"})");
  // The API form is a json value, so write_json sorts its keys, inside attachments too.
  EXPECT_EQ(write_json(serialize_message_api(m)),
            R"({"attachments":[{"durationMs":1500,"kind":"document","mime":"application/pdf","name":"f.pdf","path":"/f"}],)"
            R"("kind":"reply","mid":"m1","role":"agent","serverTs":"2026-03-05T11:08:00.123Z",)"
            R"("text":"Всё хорошо — «ответ» с \"кавычками\" и \\ слешем","ts":"2026-03-05 14:08"})");
  // Three unset optionals are left out of every form below, while the empty attachment list is
  // still written as [].
  Message plain{"agent", "ok", "t", {}, std::nullopt, std::nullopt, std::nullopt};
  // The bridge form adds userRawTs and rawTs after attachments, and writes them even when empty.
  EXPECT_EQ(serialize_bridge_message({plain, "", ""}),
            R"({"role":"agent","text":"ok","ts":"t","attachments":[],"userRawTs":"","rawTs":""})");
  // An unset duration leaves durationMs out rather than writing null.
  EXPECT_EQ(attachment_to_json({"image", "/p", "p.png", "image/png", std::nullopt}),
            R"({"kind":"image","path":"/p","name":"p.png","mime":"image/png"})");
  EXPECT_EQ(write_json(serialize_message_list_api({plain})),
            R"([{"attachments":[],"role":"agent","text":"ok","ts":"t"}])");
}

TEST(Message, EqualHistoriesGiveEqualCompactTexts) {
  auto a = sample_history();
  auto b = sample_history();
  EXPECT_EQ(serialize_message_list(a), serialize_message_list(b));
  // Dropping mid removes its key, so the texts differ.
  b[0].mid.reset();
  EXPECT_NE(serialize_message_list(a), serialize_message_list(b));
  b = sample_history();
  // An empty kind is still written, as "kind":"", which differs from "reply".
  b[1].kind = "";
  EXPECT_NE(serialize_message_list(a), serialize_message_list(b));
}

struct Case {
  std::string text;
  std::string error;
};

TEST(Message, ReadsHistoryElements) {
  // Stored messages read as objects or as positional arrays. In objects, attachments may be
  // missing but not null, while mid, serverTs and kind accept null, and userRawTs and rawTs are
  // accepted. Arrays need three to seven elements. A duration must be a non-negative integer.
  // Errors point at the last byte of the bad value, such as column 32 at the 5 of "ts":5, or at
  // the closing brace for a missing field.
  const Case cases[] = {
      {R"({"role":"user","text":"t","ts":"x"})", ""},
      {R"({"role":"user","text":"t","ts":"x","attachments":null})",
       "invalid type: null, expected a sequence at line 1 column 53"},
      {R"({"role":"user","text":"t","ts":"x","mid":null,"serverTs":null,"kind":null})", ""},
      {R"({"role":"user","text":"t","ts":5})", "invalid type: integer `5`, expected a string at line 1 column 32"},
      {R"({"role":1,"text":"t","ts":"x"})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"ts":"x"})", "missing field `role` at line 1 column 10"},
      {R"({"role":"user","ts":"x"})", "missing field `text` at line 1 column 24"},
      {R"({"role":"agent","text":"t","ts":"x","userRawTs":"1","rawTs":"2"})", ""},
      {R"(["user","hi","x"])", ""},
      {R"(["user","hi"])", "invalid length 2, expected struct Message with 7 elements at line 1 column 13"},
      {R"(["user","hi","x",[],"m",null,"k"])", ""},
      {R"(["user","hi","x",[],"m",null,"k",1])", "trailing characters at line 1 column 34"},
      {R"({"role":"u","text":"t","ts":"x","attachments":[{"kind":"a","path":"p","name":"n","mime":"m","durationMs":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 107"},
      {R"({"role":"u","text":"t","ts":"x","attachments":[{"kind":"a","path":"p","name":"n","mime":"m","durationMs":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 108"},
      {R"({"role":"u","text":"t","ts":"x","attachments":[{"kind":"a","path":"p","mime":"m"}]})",
       "missing field `name` at line 1 column 81"},
      {R"({"role":"u","text":"t","ts":"x","attachments":[["a","p","n"]]})",
       "invalid length 3, expected struct Attachment with 5 elements at line 1 column 60"},
      {R"({"role":"u","text":"t","ts":"x","attachments":[["a","p","n","m"]]})", ""},
      {R"({"role":"u","text":"t","ts":"x","attachments":["a"]})",
       "invalid type: string \"a\", expected struct Attachment at line 1 column 50"},
  };
  for (const Case& c : cases) expect_outcome(deserialize_message(c.text), c.error, c.text);

  Message m = deserialize_message(R"({"role":"user","text":"t","ts":"x","mid":null})").value();
  EXPECT_TRUE(m.attachments.empty());
  EXPECT_FALSE(m.mid);
  // A null mid reads as unset and missing attachments read as empty. Writing back adds
  // "attachments":[] and leaves mid out.
  EXPECT_EQ(serialize_message(m), R"({"role":"user","text":"t","ts":"x","attachments":[]})");
}

struct ValueCase {
  const char* json_text;
  const char* error;
};

TEST(Message, ReadsAttachmentArguments) {
  // These are parsed values, so errors carry no position. Attachments read from four or five
  // elements, and the fifth may be null. Six elements are too many, and durationMs must be an
  // unsigned integer: neither negative nor a string.
  const ValueCase one[] = {
      {R"(["image","/p","p.png","image/png"])", ""},
      {R"(["image","/p","p.png","image/png",null])", ""},
      {R"(["image","/p","p.png","image/png",5,6])", "invalid length 6, expected fewer elements in array"},
      {R"(["image","/p","p.png"])", "invalid length 3, expected struct Attachment with 5 elements"},
      {R"({"kind":"a","path":"p","name":"n","mime":"m","durationMs":-3})", "invalid value: integer `-3`, expected u64"},
      {R"({"kind":"a","path":"p","name":"n","mime":"m","durationMs":"3"})", "invalid type: string \"3\", expected u64"},
      {R"({"kind":"a","path":"p","name":"n"})", "missing field `mime`"},
      {R"("file")", "invalid type: string \"file\", expected struct Attachment"},
  };
  for (const ValueCase& c : one)
    expect_outcome(deserialize_attachment_value(json::parse(c.json_text)), c.error, c.json_text);
  // With only four elements, durationMs stays unset.
  EXPECT_FALSE(deserialize_attachment_value(json::parse(R"(["image","/p","p.png","image/png"])"))->durationMs);

  const ValueCase lists[] = {
      {R"([{"kind":"a","path":"p","name":"n","mime":"m"},["b","q","o","x",10]])", ""},
      {R"([{"kind":"a","path":"p","name":"n","mime":"m"},"x"])", "invalid type: string \"x\", expected struct Attachment"},
      {R"({"kind":"a"})", "invalid type: map, expected a sequence"},
  };
  for (const ValueCase& c : lists)
    expect_outcome(deserialize_attachments_value(json::parse(c.json_text)), c.error, c.json_text);
  EXPECT_EQ(deserialize_attachments_value(json::parse(R"([["b","q","o","x",10]])"))->at(0).durationMs, 10u);

  json null_value = nullptr;
  // The argument is a pointer. A null pointer and a JSON null both give an empty list, while any
  // other non-array is refused.
  EXPECT_TRUE(optional_attachments_argument(nullptr).value().empty());
  EXPECT_TRUE(optional_attachments_argument(&null_value).value().empty());
  json str = "x";
  EXPECT_EQ(optional_attachments_argument(&str).error(), "invalid type: string \"x\", expected a sequence");
  // send_files_to_agent requires the array.
  EXPECT_EQ(deserialize_attachments_value(null_value).error(), "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace novra::model

namespace novra::model {
namespace {

TEST(Message, EveryTruncationOfAHistoryFailsAsEndOfText) {
  // Every strict prefix of the golden file, from the empty one upward, must fail as running out of
  // text. The cuts land inside strings, also mid-character in the Cyrillic, inside numbers and
  // between tokens, and none may be reported as another syntax error.
  std::string text = test::read_golden("history.json");
  for (std::size_t len = 0; len < text.size(); ++len) {
    auto r = read_message_list(std::string_view(text).substr(0, len));
    ASSERT_FALSE(r) << len;
    // rfind from position 0 can match only at the start, so this checks that the error text begins
    // with the phrase.
    EXPECT_EQ(r.error().rfind("EOF while parsing", 0), 0u) << len << ": " << r.error();
  }
}

}  // namespace
}  // namespace novra::model
