/*
 * Exercises the per-key conversation history store and the session-id files. It covers how a key
 * becomes a file stem, and how loading, saving and change_history treat missing, damaged and
 * linked files. It also covers how a server timestamp is stamped onto the newest matching user
 * message, and which error texts count as a lost session. Fixture tests run inside TempHomeTest,
 * so every file they write or read sits under that fixture's data folder. Damaged files are
 * checked against every writer: the read error is reported and the file's bytes stay as they were.
 */
#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "turns/chat_commands.hpp"
#include "turns/history.hpp"
#include "turns/record_json.hpp"
#include "turns/session_ids.hpp"

namespace novra::turns {
namespace {

using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// Appends messages in one change of the history, as the exchange door's
// writes do.
Status append_messages(std::string_view key, std::vector<Message> messages) {
  // The callback edits the loaded history in place and returns its size before the append, which
  // is the index of the first new message: a history of 3 messages returns 3. The messages vector
  // is taken by value, so moving out of it touches no caller data.
  return change_history(key, [&](std::vector<Message>& history) -> std::optional<std::size_t> {
    std::size_t from = history.size();
    for (auto& m : messages) history.push_back(std::move(m));
    return from;
  });
}

class HistoryTest : public test::TempHomeTest {
 protected:
  // Rebuilds the path where the history for a key is stored, data_dir/history/<stem>.json, so
  // tests can plant raw bytes or read them back.
  fs::path file(const std::string& key) { return home.data_dir() / "history" / (safe_file_stem(key) + ".json"); }
  // The message always gets the same timestamp; the optional mid fills the fifth field and the
  // last two fields stay empty.
  static Message user(std::string text, std::optional<std::string> mid = std::nullopt) {
    return Message{"user", std::move(text), "2026-01-02 03:04", {}, std::move(mid), std::nullopt, std::nullopt};
  }
};

// Each byte that is not a letter, digit, dash or underscore becomes one "_": "../../" gives six
// underscores, and the lone 0xff byte gives one. Cyrillic letters count as letters and are kept.
TEST(SafeFileStem, KeepsLettersDigitsAndDashesOnly) {
  struct Case {
    std::string key, stem;
  } cases[] = {
      {"agent-1", "agent-1"},
      {"agent/sub", "agent_sub"},
      {"agent@topic", "agent_topic"},
      {"agent_x", "agent_x"},
      {"../../etc/passwd", "______etc_passwd"},
      {"Агент-1", "Агент-1"},
      {"a b.c\\d", "a_b_c_d"},
      {std::string("a\xff" "b"), "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_stem(c.key), c.stem) << c.key;
}

// An empty topic counts the same as no topic; a topic is joined with "@". base_agent_id cuts at
// the first slash only when there is text on both sides, so "/a" and "a/" stay whole and "a/b/c"
// gives "a".
TEST(HistoryKeys, TopicAndBaseId) {
  EXPECT_EQ(history_key("agent-1", std::nullopt), "agent-1");
  EXPECT_EQ(history_key("agent-1", std::string("")), "agent-1");
  EXPECT_EQ(history_key("agent-1", std::string("t7")), "agent-1@t7");
  EXPECT_EQ(base_agent_id("a/sub"), "a");
  EXPECT_EQ(base_agent_id("/a"), "/a");
  EXPECT_EQ(base_agent_id("a/"), "a/");
  EXPECT_EQ(base_agent_id("a/b/c"), "a");
}

// A missing file, an empty or whitespace-only body and "[]" all load as an empty history, not as
// an error.
TEST_F(HistoryTest, MissingEmptyAndBlankFilesAreEmptyHistories) {
  EXPECT_TRUE(load_history("none")->empty());
  for (std::string body : {"", "  \n\t", "[]"}) {
    write_file(file("k"), body);
    auto h = load_history("k");
    ASSERT_TRUE(h) << h.error();
    EXPECT_TRUE(h->empty());
  }
}

// A syntax error, an object instead of an array, and a missing field all take the parse prefix.
// Invalid UTF-8 takes the read prefix instead.
TEST_F(HistoryTest, DamagedFilesAreReportedAndNeverOverwritten) {
  struct Case {
    std::string body, prefix;
  } cases[] = {
      {"{not json", "Разбор истории: "},
      {"{\"role\":\"user\"}", "Разбор истории: "},
      {"[{\"role\":\"user\"}]", "Разбор истории: missing field `text`"},
      {std::string("[\"\xff\"]"), "Чтение истории: "},
  };
  for (const auto& c : cases) {
    write_file(file("k"), c.body);
    auto h = load_history("k");
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().starts_with(c.prefix)) << h.error();
    // change_history cannot read the existing history here, so the append must fail rather than
    // start a new file.
    EXPECT_FALSE(append_messages("k", {user("x")}));
    // The stamp returns nothing to check; the byte comparison below is what shows it wrote
    // nothing.
    stamp_user_message("k", "user", std::nullopt, "x", "ts");
    EXPECT_EQ(read_file(file("k")), c.body);
  }
}

// A link planted in history/ is not followed to what it points at (here a
// "history" outside the data folder); the next save replaces the link
// itself, as every save of a state file does.
TEST_F(HistoryTest, ALinkInTheHistoryFolderIsNotFollowed) {
  fs::path outside = home.path() / "outside.json";
  write_file(outside, R"([{"role":"user","text":"чужое","ts":"2026-01-02 03:04"}])");
  fs::create_directories(file("k").parent_path());
  fs::create_symlink(outside, file("k"));
  // The symlink is refused with the read prefix, and the error text does not echo the linked
  // file's content.
  auto shown = get_history("k", std::nullopt);
  ASSERT_FALSE(shown) << *shown;
  EXPECT_TRUE(shown.error().starts_with("Чтение истории: ")) << shown.error();
  EXPECT_EQ(shown.error().find("чужое"), std::string::npos);

  // Saving replaces the link with a regular file and leaves the file it pointed at unchanged.
  ASSERT_TRUE(save_history("k", {user("своё")}));
  EXPECT_FALSE(fs::is_symlink(file("k")));
  EXPECT_EQ(get_history("k", std::nullopt).value().find("чужое"), std::string::npos);
  EXPECT_NE(read_file(outside).find("чужое"), std::string::npos) << "the file outside stays as it was";
}

TEST_F(HistoryTest, SavesTheIndentedFormWithoutFinalLineBreak) {
  Message m = user("привет", "m1");
  m.attachments.push_back({"image", "/p/a.png", "a.png", "image/png", 1200});
  ASSERT_TRUE(save_history("agent@topic", {m}));
  std::string text = read_file(file("agent@topic"));
  // The expected form uses two-space indentation, keys in the order role, text, ts, attachments,
  // mid, and no line for unset fields.
  EXPECT_EQ(text,
            "[\n  {\n    \"role\": \"user\",\n    \"text\": \"привет\",\n    \"ts\": \"2026-01-02 03:04\",\n"
            "    \"attachments\": [\n      {\n        \"kind\": \"image\",\n        \"path\": \"/p/a.png\",\n"
            "        \"name\": \"a.png\",\n        \"mime\": \"image/png\",\n        \"durationMs\": 1200\n      }\n"
            "    ],\n    \"mid\": \"m1\"\n  }\n]");
  // Only owner read and write may be set on the saved file (mode 0600).
  EXPECT_EQ(fs::status(file("agent@topic")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // "@" and "_" keys share the file and the lock.
  EXPECT_EQ(load_history("agent_topic")->size(), 1u);
  // Both keys map to the stem "agent_topic", so they get the same lock object as well as the same
  // file.
  EXPECT_EQ(history_lock("agent@topic"), history_lock("agent_topic"));
}

TEST_F(HistoryTest, StampFindsTheNewestMatchOnly) {
  Message older = user("same"), newer = user("same");
  newer.serverTs = "kept";
  ASSERT_TRUE(save_history("k", {older, newer, user("other", "m1")}));
  // The newest user message with text "same" is index 1, which already holds "kept". The check
  // below shows the older copy at index 0 is not stamped instead, so only the newest match is
  // considered.
  stamp_user_message("k", "user", std::nullopt, "same", "  T1 ");
  EXPECT_FALSE(load_history("k")->at(0).serverTs);  // the newer already had one
  // With a mid, matching goes by mid rather than text: index 2 gets "T2" although the text
  // differs.
  stamp_user_message("k", "user", std::string("m1"), "different text", "T2");
  EXPECT_EQ(load_history("k")->at(2).serverTs, "T2");
  // Neither an unknown mid nor a blank timestamp may change the first two messages, as the last
  // checks show.
  stamp_user_message("k", "user", std::string("m-missing"), "same", "T3");
  stamp_user_message("k", "user", std::nullopt, "other", "   ");
  auto h = *load_history("k");
  EXPECT_FALSE(h[0].serverTs);
  EXPECT_EQ(h[1].serverTs, "kept");
}

// Attachments must match by path and name in the same order, while mime is ignored. The timestamp
// must also match.
TEST_F(HistoryTest, SameUserMessageComparesPathAndNameInOrder) {
  Attachment a{"image", "/a", "a", "image/png", {}}, b{"document", "/b", "b", "text/plain", {}};
  Message m = user("t");
  m.attachments = {a, b};
  EXPECT_TRUE(same_user_message(m, "t", {a, b}, m.ts));
  EXPECT_FALSE(same_user_message(m, "t", {b, a}, m.ts));
  Attachment a2 = a;
  a2.mime = "other";
  EXPECT_TRUE(same_user_message(m, "t", {a2, b}, m.ts));
  EXPECT_FALSE(same_user_message(m, "t", {a, b}, "other time"));
}

// Only the last 50 messages are searched. With 51 messages the "old" mid at index 0 is out of
// reach, and erasing one message brings it back in range.
TEST_F(HistoryTest, MidSearchLooksAtTheNewestFiftyOnly) {
  std::vector<Message> h;
  h.push_back(user("first", "old"));
  for (int i = 0; i < 50; ++i) h.push_back(user("x"));
  EXPECT_FALSE(mid_among_recent(h, "old"));
  h.erase(h.begin() + 1);
  EXPECT_TRUE(mid_among_recent(h, "old"));
}

class SessionIdTest : public test::TempHomeTest {};

// "agent/sub", "agent@sub" and "agent_sub" all use sessions/agent_sub.txt. A stored id is trimmed,
// a blank id reads back as none, and resetting a key that has no file raises no error.
TEST_F(SessionIdTest, KeysShareFilesByStemAndIdsAreTrimmed) {
  save_session_id("agent/sub", "abc");
  EXPECT_EQ(load_session_id("agent@sub"), "abc");
  EXPECT_TRUE(fs::exists(home.data_dir() / "sessions" / "agent_sub.txt"));
  save_session_id("Агент-1", "id\n");
  EXPECT_TRUE(fs::exists(home.data_dir() / "sessions" / "Агент-1.txt"));
  EXPECT_EQ(load_session_id("Агент-1"), "id");
  save_session_id("blank", "\n");
  EXPECT_FALSE(load_session_id("blank"));
  reset_session_id("agent_sub");
  EXPECT_FALSE(load_session_id("agent/sub"));
  reset_session_id("never");  // no error
}

// Matching ignores case. Expired sessions and rate limits are not treated as lost sessions.
TEST(SessionLost, WordRules) {
  struct Case {
    const char* text;
    bool lost;
  } cases[] = {
      {"No conversation found with session ID: 1234", true},
      {"NO CONVERSATION FOUND", true},
      {"session id abc not found", true},
      {"Session expired", false},
      {"Invalid resume id", true},
      {"could not load session", true},
      {"Rate limited", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_session_lost_error(c.text), c.lost) << c.text;
}

}  // namespace
}  // namespace novra::turns
