// Deleting a message here (local history, the bridge's copy, the skip list
// when the bridge does not confirm) and applying a deletion made on another
// device.
#include "conversations/message_delete.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "conv_env.hpp"

namespace cv = novra::conversations;
namespace fs = std::filesystem;
using json = nlohmann::json;
using novra::test::FakeReply;
using novra::test::read_file;
using novra::test::write_file;

namespace {

// Builds a history entry in its stored shape. serverTs is present only when given, and it is what
// the delete request later sends as ts.
json msg(const std::string& role, const std::string& text, std::optional<std::string> server_ts = std::nullopt) {
  json m = {{"role", role}, {"text", text}, {"ts", "2026-01-01 10:00"}, {"attachments", json::array()}};
  if (server_ts) m["serverTs"] = *server_ts;
  return m;
}

class MessageDeleteTest : public novra::test::ConversationEnv {
 protected:
  // Agent a1 lives on the fake bridge. loc is a local agent with no URL, so its deletions never
  // produce requests.
  void SetUp() override {
    signed_in();
    write_agents(json::array({bridge_agent("a1"), novra::test::agent_entry("loc", "local", std::nullopt, std::nullopt)}));
  }
  // History files live under data/history and are named by their stem; the skip list sits beside
  // the history with the .deleted ending.
  fs::path history_file(const std::string& stem, const std::string& ending = ".json") {
    return home.data_dir() / "history" / (stem + ending);
  }
  void write_history(const std::string& stem, const json& messages) { write_file(history_file(stem), messages.dump(2)); }
  json history(const std::string& stem) { return json::parse(read_file(history_file(stem))); }
  // The skip list; null when there is none.
  json skip_list(const std::string& stem) {
    auto path = history_file(stem, ".deleted");
    if (!fs::exists(path)) return nullptr;
    return json::parse(read_file(path));
  }
};

// The bridge confirms, so the message is dropped locally and no skip list is written. The request
// maps the stored role agent to assistant and sends serverTs as ts, with the bearer token, a JSON
// content type and a device token.
TEST_F(MessageDeleteTest, ConfirmedDeletionLeavesNoTrace) {
  write_history("a1", json::array({msg("user", "вопрос", "S1"), msg("agent", "ответ", "S2")}));
  bridge.route("DELETE", "/api/agents/a1/history/message", {.body = R"({"ok":true})"});
  auto r = cv::delete_chat_message("a1", std::nullopt, 1, "agent", "ответ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(history("a1"), json::array({msg("user", "вопрос", "S1")}));
  EXPECT_TRUE(skip_list("a1").is_null());
  auto seen = bridge.requests("DELETE", "/api/agents/a1/history/message").at(0);
  EXPECT_EQ(seen.body, R"({"role":"assistant","text":"ответ","ts":"S2"})");
  EXPECT_EQ(seen.header("authorization"), "Bearer s1");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_FALSE(seen.header("x-device-token").empty());
}

// Any answer other than a confirmation still deletes the message locally and records role, text
// and bridge time in the skip list. Only the 401 row, whose refresh is refused, writes the
// unreachable-bridge log line.
TEST_F(MessageDeleteTest, UnconfirmedDeletionGoesOnTheSkipList) {
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;
    bool logged;
  };
  const Case cases[] = {
      {"refused", {FakeReply{.status = 404, .body = R"({"error":"нет"})"}}, false},
      {"conflict", {FakeReply{.status = 409, .body = ""}}, false},
      {"gone", {FakeReply{.status = 410, .body = ""}}, false},
      {"server error", {FakeReply{.status = 500, .body = "x"}}, false},
      {"expired, refresh refused",
       {FakeReply{.status = 401, .body = ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes, recorded requests, the skip list and the history are reset at the start of each row,
    // so rows do not leak into each other.
    bridge.clear_routes();
    bridge.clear_requests();
    fs::remove(history_file("a1", ".deleted"));
    bridge.script("DELETE", "/api/agents/a1/history/message", c.replies);
    // The refresh answers 401, so an expired session cannot be renewed.
    bridge.route("POST", "/auth/refresh", {.status = 401, .body = ""});
    write_history("a1", json::array({msg("user", "вопрос", "S1"), msg("agent", "ответ")}));
    auto r = cv::delete_chat_message("a1", std::nullopt, 0, "user", "вопрос");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(history("a1"), json::array({msg("agent", "ответ")}));
    EXPECT_EQ(skip_list("a1"), json::parse(R"([{"role":"user","text":"вопрос","ts":"S1"}])"));
    auto seen = bridge.requests("DELETE", "/api/agents/a1/history/message");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].body, R"({"role":"user","text":"вопрос","ts":"S1"})");
    // Nothing in the loop clears the log, so the one logged row is placed last.
    EXPECT_EQ(log_text().find("delete_chat_message a1: мост недоступен") != std::string::npos, c.logged);
  }
}

// With the bridge stopped, the local deletion still succeeds. The skip entry has no ts because the
// message had no serverTs, and the log line carries the transport error after the colon.
TEST_F(MessageDeleteTest, UnreachableBridgeIsLoggedAndSkipped) {
  novra::test::FakeBridge gone;
  std::string base = gone.base_url();
  gone.stop();
  write_agents(json::array({novra::test::http_agent_entry("a1", base + "/api/agents/a1/send", "s1")}));
  write_history("a1", json::array({msg("agent", "ответ")}));
  auto r = cv::delete_chat_message("a1", std::nullopt, 0, "agent", "ответ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(history("a1"), json::array());
  EXPECT_EQ(skip_list("a1"), json::parse(R"([{"role":"agent","text":"ответ"}])"));
  EXPECT_NE(log_text().find("delete_chat_message a1: мост недоступен: "), std::string::npos) << log_text();
}

// The topic is percent-encoded into the query, turning t/1&x=2 into t%2F1%26x%3D2. In the history
// stem each of /, & and = becomes an underscore, giving a1_t_1_x_2. The 204 confirms the deletion,
// so no skip list is written.
TEST_F(MessageDeleteTest, TopicGoesIntoTheQueryEncodedAndNamesTheHistory) {
  bridge.route("DELETE", "/api/agents/a1/history/message", {.status = 204, .body = ""});
  write_history("a1_t_1_x_2", json::array({msg("user", "в теме")}));
  auto r = cv::delete_chat_message("a1", "t/1&x=2", 0, "user", "в теме");
  ASSERT_TRUE(r) << r.error();
  auto seen = bridge.requests("DELETE", "/api/agents/a1/history/message").at(0);
  EXPECT_EQ(seen.target, "/api/agents/a1/history/message?topic=t%2F1%26x%3D2");
  EXPECT_EQ(seen.body, R"({"role":"user","text":"в теме"})");
  EXPECT_EQ(history("a1_t_1_x_2"), json::array());
  EXPECT_TRUE(skip_list("a1_t_1_x_2").is_null());
}

// A local agent sends nothing, and the removal goes straight onto the skip list. An empty topic
// names the plain history file, just as no topic does.
TEST_F(MessageDeleteTest, LocalAgentsOnlyGetTheSkipList) {
  write_history("loc", json::array({msg("user", "раз"), msg("user", "два")}));
  ASSERT_TRUE(cv::delete_chat_message("loc", "", 1, "user", "два"));
  EXPECT_EQ(history("loc"), json::array({msg("user", "раз")}));
  EXPECT_EQ(skip_list("loc"), json::parse(R"([{"role":"user","text":"два"}])"));
  EXPECT_TRUE(bridge.requests().empty());
}

// The index must be in range, and the entry there must match role and text exactly, trailing
// blanks included. Otherwise the error is returned and the history, the skip list and the bridge
// are all left untouched.
TEST_F(MessageDeleteTest, StaleIndexOrContentChangesNothing) {
  const json before = json::array({msg("user", "раз"), msg("agent", "два")});
  struct Case {
    std::uint64_t index;
    std::string role, text, error;
  };
  const Case cases[] = {
      {2, "agent", "два", "Сообщение не найдено (история изменилась)"},
      {1, "user", "два", "Сообщение рассинхронизировано — обновите чат"},
      {1, "agent", "два ", "Сообщение рассинхронизировано — обновите чат"},
  };
  write_history("a1", before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto r = cv::delete_chat_message("a1", std::nullopt, c.index, c.role, c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(history("a1"), before);
  EXPECT_TRUE(skip_list("a1").is_null());
  EXPECT_TRUE(bridge.requests().empty());
  // The last index is still in range.
  bridge.route("DELETE", "/api/agents/a1/history/message", {.body = ""});
  EXPECT_TRUE(cv::delete_chat_message("a1", std::nullopt, 1, "agent", "два"));
}

// A folder at the skip list's path makes the call fail, yet the history is already rewritten
// without the message. The local removal therefore happens before the skip list is written, and it
// is not rolled back.
TEST_F(MessageDeleteTest, SkipListThatCannotBeWrittenIsTheErrorAndTheDeletionStays) {
  write_history("loc", json::array({msg("user", "раз")}));
  fs::create_directories(history_file("loc", ".deleted") / "x");
  auto r = cv::delete_chat_message("loc", std::nullopt, 0, "user", "раз");
  ASSERT_FALSE(r);
  EXPECT_EQ(history("loc"), json::array());
}

// A history that is not a JSON array stops both operations with the parse error prefix, before any
// request is sent or any skip list is written.
TEST_F(MessageDeleteTest, UnreadableHistoryIsTheErrorAndNothingChanges) {
  write_file(history_file("a1"), "{not a list");
  auto d = cv::delete_chat_message("a1", std::nullopt, 0, "user", "x");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().rfind("Разбор истории: ", 0), 0u) << d.error();
  auto a = cv::apply_remote_delete("a1", std::nullopt, "user", "x", "T1");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().rfind("Разбор истории: ", 0), 0u) << a.error();
  EXPECT_TRUE(skip_list("a1").is_null());
  EXPECT_TRUE(bridge.requests().empty());
}

// The role assistant maps to agent, and other roles such as bot map to user. A trimmed ts equal to
// a same-role serverTs picks that entry whatever its text. A ts that matches nothing picks the
// newest same-text entry without a serverTs. No ts, or a blank one, picks the newest same-text
// entry. The skip entry always holds the mapped role, the given text, and the trimmed ts or else
// the removed entry's serverTs, and it is written even when nothing was removed.
TEST_F(MessageDeleteTest, RemoteDeletionFindsTheNewestMatch) {
  const json base = json::array({
      msg("user", "x", "T1"),         // 0
      msg("agent", "hello", "T2"),    // 1
      msg("agent", "hello"),          // 2
      msg("agent", "hello", "T3"),    // 3
      msg("user", "x"),               // 4
  });
  struct Case {
    std::string name, role, text;
    std::optional<std::string> ts;
    int removed;  // index into base, -1 for none
    json skip;
  };
  const Case cases[] = {
      {"ts wins over text", "assistant", "другой", "T2", 1,
       json::parse(R"({"role":"agent","text":"другой","ts":"T2"})")},
      {"unknown ts: same text without a bridge time", "assistant", "hello", " T9 ", 2,
       json::parse(R"({"role":"agent","text":"hello","ts":"T9"})")},
      {"no ts: newest same text, its time kept", "assistant", "hello", std::nullopt, 3,
       json::parse(R"({"role":"agent","text":"hello","ts":"T3"})")},
      {"blank ts counts as none; other roles are the user", "bot", "x", "  ", 4,
       json::parse(R"({"role":"user","text":"x"})")},
      {"user by ts", "user", "x", "T1", 0, json::parse(R"({"role":"user","text":"x","ts":"T1"})")},
      {"ts of the other role", "user", "hello", "T3", -1,
       json::parse(R"({"role":"user","text":"hello","ts":"T3"})")},
      {"nothing matches", "assistant", "nope", "T9", -1, json::parse(R"({"role":"agent","text":"nope","ts":"T9"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_history("a1", base);
    fs::remove(history_file("a1", ".deleted"));
    auto r = cv::apply_remote_delete("a1", std::nullopt, c.role, c.text, c.ts);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.removed >= 0);
    json expected = base;
    if (c.removed >= 0) expected.erase(static_cast<std::size_t>(c.removed));
    EXPECT_EQ(history("a1"), expected);
    EXPECT_EQ(skip_list("a1"), json::array({c.skip}));
  }
  // The remote-removal log line must appear at least once across the rows.
  EXPECT_NE(log_text().find("история a1: запись удалена с другого устройства"), std::string::npos);
  EXPECT_TRUE(bridge.requests().empty());
}

// A ts that matches nothing never falls back to entries that carry another serverTs, so both T2
// copies stay while the skip entry is still appended. Without a ts only the newer copy goes, and
// the skip list keeps the entries in call order.
TEST_F(MessageDeleteTest, RemoteDeletionNeverTakesAMessageWithAnotherBridgeTime) {
  write_history("a1_t", json::array({msg("agent", "hello", "T2"), msg("agent", "hello", "T2")}));
  auto r = cv::apply_remote_delete("a1", "t", "assistant", "hello", "T9");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(history("a1_t").size(), 2u);
  // Without a time, only the newer of two identical messages goes.
  r = cv::apply_remote_delete("a1", "t", "assistant", "hello", std::nullopt);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(history("a1_t").size(), 1u);
  EXPECT_EQ(skip_list("a1_t"), json::parse(R"([{"role":"agent","text":"hello","ts":"T9"},{"role":"agent","text":"hello","ts":"T2"}])"));
}

// With no history file at all the call succeeds and reports false, but the skip entry is still
// written.
TEST_F(MessageDeleteTest, RemoteDeletionOfAnEmptyHistoryStillRemembersIt) {
  auto r = cv::apply_remote_delete("a1", std::nullopt, "user", "x", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(skip_list("a1"), json::parse(R"([{"role":"user","text":"x"}])"));
}

}  // namespace
