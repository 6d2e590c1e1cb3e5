/*
 * Tests how bridge history answers become local messages. bridge_message_to_local turns JSON
 * elements into BridgeHistoryEntry values, display_time_of cuts their times to local minutes, and
 * merge_bridge_entries matches them against stored messages, inserting new ones in order and
 * fetching their files through a FileResolver. merge_history_tail applies the merge to a saved
 * history, removes messages deleted on other devices and records them in the skip list. The plain
 * TEST cases need no files; the HistoryEntriesTest ones use the fixture's history directory.
 */
#include "conversations/history_entries.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "conversations/companion_files.hpp"
#include "fixture.hpp"
#include "turns/history.hpp"

namespace nc = novra::conversations;
using json = nlohmann::json;
using novra::model::Attachment;
using novra::model::Message;

namespace {

class HistoryEntriesTest : public novra::test::ConversationTest {};

// Builds a stored Message. server is the bridge's own time, and when both sides carry one it
// decides the match.
Message msg(std::string role, std::string text, std::string ts, std::optional<std::string> server = std::nullopt) {
  Message m;
  m.role = std::move(role);
  m.text = std::move(text);
  m.ts = std::move(ts);
  m.serverTs = std::move(server);
  return m;
}

// Builds an entry as the parser would: rawTs keeps the bridge's time and ts its display form,
// empty when there is none.
nc::BridgeHistoryEntry entry(std::string role, std::string text, std::string raw) {
  nc::BridgeHistoryEntry e;
  e.role = std::move(role);
  e.text = std::move(text);
  e.rawTs = raw;
  e.ts = raw.empty() ? "" : nc::display_time_of(raw);
  return e;
}

// Files resolve to a file-store path named after the file; "fail-*" fail.
nc::FileResolver fake_files(int* asked = nullptr) {
  // asked counts resolver calls, so a test can see which files were actually fetched.
  return [asked](const nc::BridgeHistoryFile& f) {
    if (asked) ++*asked;
    // A Failed result adds no attachment and makes the merge report itself incomplete.
    if (f.name.starts_with("fail")) return nc::FetchedFile{nc::FetchedFile::Kind::Failed, {}};
    return nc::FetchedFile{nc::FetchedFile::Kind::Attached, {"document", "/store/" + f.name, f.name, "x/y", {}}};
  };
}

// One role:text string per message, for comparing order and content at once.
std::vector<std::string> texts(const std::vector<Message>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.role + ":" + m.text);
  return out;
}

TEST(BridgeEntries, AnswerElementsBecomeEntries) {
  auto entries = nc::bridge_message_to_local(json::parse(R"([
    {"role":"assistant","text":"hi","ts":"2026-01-02 03:04:05","kind":" notice "},
    {"role":"system","text":"as user"},
    {"text":"no role"}, {"role":"","text":"empty role"},
    {"role":"user","text":"  "},
    {"role":"user","text":" ","attachmentFiles":[{"url":"/files/abc","name":"a.png","mime":""},
        {"url":"","name":"x"},{"url":"/f/","name":"noid"},{"url":"/files/q","name":""},
        {"id":"own","url":"/u","name":"b.txt","mime":5}]}
  ])"));
  // Six elements give three entries. The ones with no role or an empty role and the blank text
  // without files are dropped; assistant becomes agent and system becomes user.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].role, "agent");
  EXPECT_EQ(entries[0].ts, "2026-01-02 03:04");
  EXPECT_EQ(entries[0].rawTs, "2026-01-02 03:04:05");
  EXPECT_EQ(nc::notice_kind(entries[0].kind), "notice");
  EXPECT_EQ(entries[1].role, "user");
  EXPECT_EQ(entries[1].text, "as user");
  // A file takes its own id when it has one, otherwise the last non-empty segment of its url: abc,
  // f. Elements with an empty url or an empty name are dropped.
  ASSERT_EQ(entries[2].files.size(), 3u) << "a blank message with files stays";
  EXPECT_EQ(entries[2].files[0].id, "abc");
  EXPECT_EQ(entries[2].files[0].mime, "");
  EXPECT_EQ(entries[2].files[1].id, "f");
  EXPECT_EQ(entries[2].files[2].id, "own");
  // A mime that is not a string reads as absent, while an empty string stays present.
  EXPECT_FALSE(entries[2].files[2].mime);
  // An object instead of an array gives no entries.
  EXPECT_TRUE(nc::bridge_message_to_local(json::parse(R"({"items":[]})")).empty());
}

TEST(BridgeEntries, DisplayTimes) {
  std::time_t t = 1767323096;  // 2026-01-02T03:04:56Z
  std::tm tm{};
  localtime_r(&t, &tm);
  char local[32];
  // The expected text is formatted with the same pattern in this machine's zone, so the check
  // holds in any zone.
  std::strftime(local, sizeof local, "%Y-%m-%d %H:%M", &tm);
  // Times with a zone, Z or an offset, with an upper or lower case t, are converted to local time;
  // times without a zone are only cut to minutes.
  EXPECT_EQ(nc::display_time_of("2026-01-02T03:04:56.789Z"), local);
  EXPECT_EQ(nc::display_time_of("2026-01-02t03:04:56+00:00"), local);
  EXPECT_EQ(nc::display_time_of("2026-01-02T06:04:56+03:00"), local);
  EXPECT_EQ(nc::display_time_of("2026-01-02 03:04:56"), "2026-01-02 03:04");
  EXPECT_EQ(nc::display_time_of("2026-01-02 03:04"), "2026-01-02 03:04");
  EXPECT_EQ(nc::display_time_of("yesterday"), "yesterday");
  // A text that does not read as a time is returned whole, even when it contains a multi-byte
  // letter.
  EXPECT_EQ(nc::display_time_of("1234567890ф234567"), "1234567890ф234567") << "a cut inside a character";
}

TEST(MergeEntries, RecognisesMessagesThisComputerAlreadyHolds) {
  Message with_files = msg("user", "", "2026-01-02 03:04");
  with_files.attachments = {{"document", "/p/a.pdf", "a.pdf", "application/pdf", {}},
                            {"image", "/p/b.png", "b.png", "image/png", {}}};
  Message one_file = with_files;
  one_file.attachments.resize(1);
  // Matching works like this: text is compared after trimming; display minutes may differ by up to
  // two, so 03:04 matches 03:06:59 but not 03:07:00. An attachment block after a user's text is
  // ignored, but not after an agent's. A file summary matches when its form and names fit the
  // message's files. Server times on both sides decide over text.
  struct Case {
    const char* name;
    Message local;
    nc::BridgeHistoryEntry e;
    bool match;
  } cases[] = {
      {"same text", msg("user", "привет", "2026-01-02 03:04"), entry("user", " привет\n", "2026-01-02 03:05:00"), true},
      {"other role", msg("agent", "привет", "2026-01-02 03:04"), entry("user", "привет", ""), false},
      {"2 minutes apart", msg("user", "ok", "2026-01-02 03:04"), entry("user", "ok", "2026-01-02 03:06:59"), true},
      {"3 minutes apart", msg("user", "ok", "2026-01-02 03:04"), entry("user", "ok", "2026-01-02 03:07:00"), false},
      {"files block", msg("user", "смотри", "2026-01-02 03:04"),
       entry("user", "смотри\n\n[Вложения от пользователя — файлы доступны]\n- a", ""), true},
      {"files block for an agent", msg("agent", "смотри", "x"),
       entry("agent", "смотри\n[Вложения от пользователя]", ""), false},
      {"two files", with_files, entry("user", "Файлы: a.pdf, b.png", ""), true},
      {"one of the files", with_files, entry("user", "Файл: b.png", ""), true},
      {"one file", one_file, entry("user", "Файл: a.pdf", ""), true},
      {"one file as list", one_file, entry("user", "Файлы: a.pdf", ""), false},
      {"server time decides", msg("user", "ok", "x", "T1"), entry("user", "ok", "T2"), false},
      {"server time equal", msg("user", "old text", "x", "T1"), entry("user", "edited", "T1"), true},
  };
  for (const auto& c : cases) {
    // One stored message against one entry: a match leaves one message, no match appends the entry
    // as a second.
    auto out = nc::merge_bridge_entries({c.local}, {c.e}, fake_files());
    EXPECT_EQ(out.messages.size(), c.match ? 1u : 2u) << c.name;
  }
}

TEST(MergeEntries, KeepsLocalOnlyMessagesAndInsertsNewOnesInPlace) {
  std::vector<Message> local = {msg("user", "q1", "2026-01-02 03:00"), msg("agent", "local only", "2026-01-02 03:00"),
                                msg("agent", "a1", "2026-01-02 03:01"), msg("user", "q2", "2026-01-02 03:10")};
  std::vector<nc::BridgeHistoryEntry> entries = {entry("user", "q1", "2026-01-02T03:00:10Z"),
                                                 entry("agent", "a1", "2026-01-02 03:01:30"),
                                                 entry("agent", "new", "2026-01-02 03:02:00"),
                                                 entry("user", "q2", "2026-01-02 03:10:00")};
  entries[0].ts = "2026-01-02 03:00";  // as this computer's zone would show it
  entries[2].kind = "error";
  // new at 03:02 lands after a1 at 03:01 and before q2 at 03:10. The local-only message keeps its
  // place.
  auto out = nc::merge_bridge_entries(local, entries, fake_files());
  EXPECT_TRUE(out.changed);
  EXPECT_FALSE(out.incomplete);
  EXPECT_EQ(texts(out.messages),
            (std::vector<std::string>{"user:q1", "agent:local only", "agent:a1", "agent:new", "user:q2"}));
  // A matched message takes the bridge's raw time as its serverTs.
  EXPECT_EQ(out.messages[0].serverTs, "2026-01-02T03:00:10Z");
  EXPECT_EQ(out.messages[3].kind, "error");
  EXPECT_FALSE(out.messages[3].mid);

  // Merging the result again matches every entry by the serverTs set in the first pass.
  auto again = nc::merge_bridge_entries(out.messages, entries, fake_files());
  EXPECT_FALSE(again.changed) << "a second merge of the same answer changes nothing";
  EXPECT_EQ(again.messages, out.messages);
}

TEST(MergeEntries, FilesAreAddedOnceAndFailuresMarkTheMergeIncomplete) {
  Message local = msg("agent", "here", "2026-01-02 03:00", "T1");
  local.attachments = {{"document", "/store/a.txt", "a.txt", "text/plain", {}}};
  nc::BridgeHistoryEntry e = entry("agent", "here", "T1");
  e.files = {{"1", "a.txt", "/f/1", {}}, {"2", "b.txt", "/f/2", {}}, {"3", "fail.txt", "/f/3", {}}};
  int asked = 0;
  // The message and entry match on server time T1. a.txt is already attached, so only b.txt and
  // fail.txt are asked for; the failure adds nothing, leaving two attachments and an incomplete
  // merge.
  auto out = nc::merge_bridge_entries({local}, {e}, fake_files(&asked));
  EXPECT_EQ(asked, 2) << "a file the message already names is not fetched";
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.messages[0].attachments.size(), 2u);
  EXPECT_TRUE(out.changed);
  EXPECT_TRUE(out.incomplete);
}

TEST(MergeEntries, EarlierMessageKnownByServerTimeIsNotDuplicated) {
  std::vector<Message> local = {msg("agent", "reply", "x", "T2"), msg("user", "q", "x", "T1")};
  std::vector<nc::BridgeHistoryEntry> entries = {entry("user", "q", "T1"), entry("agent", "reply", "T2")};
  // The local order differs from the bridge's, yet each entry is found by its server time, so
  // nothing moves and nothing is added.
  auto out = nc::merge_bridge_entries(local, entries, fake_files());
  EXPECT_EQ(texts(out.messages), (std::vector<std::string>{"agent:reply", "user:q"}));
  EXPECT_FALSE(out.changed);
}

TEST_F(HistoryEntriesTest, TailAppliesRemoteDeletionsAndRemembersThem) {
  std::vector<Message> history = {msg("user", "same", "2026-01-02 03:00", "T1"),
                                  msg("agent", "a", "2026-01-02 03:00", "T2"),
                                  msg("user", "same", "2026-01-02 03:05", "T1")};
  ASSERT_TRUE(novra::turns::save_history("a1", history));
  auto tail = json::parse(R"([{"role":"assistant","text":"fresh","ts":"T3"}])");
  // The user T1 deletion removes only the later same, at 03:05, and records it in the skip list.
  // The agent deletion matches nothing, and fresh is appended: 3 messages before, 3 after.
  auto out = nc::merge_history_tail("a1", "http://127.0.0.1:1", "", tail, {{"user", "T1"}, {"agent", "nope"}}, "история");
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->changed);
  auto stored = *novra::turns::load_history("a1");
  EXPECT_EQ(texts(stored), (std::vector<std::string>{"user:same", "agent:a", "agent:fresh"}));
  EXPECT_EQ(stored[0].ts, "2026-01-02 03:00") << "only the last message with that time goes";
  EXPECT_EQ(nc::load_skip_list("a1"), (std::vector<novra::model::DeletedEntry>{{"user", "same", "T1"}}));
  EXPECT_NE(log_text().find("[bridge] история a1 дослана хвостом: 3 → 3 сообщений (удалено с других устройств: 1)"),
            std::string::npos);

  // The file's modification time shows that a repeat with nothing new does not rewrite the
  // history.
  auto before = std::filesystem::last_write_time(history_file("a1.json"));
  auto repeat = nc::merge_history_tail("a1", "http://127.0.0.1:1", "", tail, {}, "история");
  ASSERT_TRUE(repeat);
  EXPECT_FALSE(repeat->changed) << "a tail already present changes nothing";
  EXPECT_EQ(std::filesystem::last_write_time(history_file("a1.json")), before);
}

TEST_F(HistoryEntriesTest, TailOlderThanTheAnchorIsLeftAlone) {
  // "T0" is older than the tail and not in it: the merge starts after it, so
  // a tail entry with the same text as an older message is a new message
  // (put after the last matched one, here the anchor).
  std::vector<Message> history = {msg("user", "да", "x", "T0"), msg("agent", "ok", "x")};
  ASSERT_TRUE(novra::turns::save_history("a2", history));
  auto tail = json::parse(R"([{"role":"user","text":"да","ts":"T5"}])");
  ASSERT_TRUE(nc::merge_history_tail("a2", "http://127.0.0.1:1", "", tail, {}, "тема"));
  // The new да is placed right after the anchor T0 and before ok, not matched to the older message
  // with the same text.
  EXPECT_EQ(texts(*novra::turns::load_history("a2")), (std::vector<std::string>{"user:да", "user:да", "agent:ok"}));
}

// An entry the skip list covers is dropped before the merge, so nothing changes and no history
// file is created.
TEST_F(HistoryEntriesTest, TailFilteredByTheSkipListWritesNothing) {
  ASSERT_TRUE(nc::add_to_skip_list("a3", {"user", "gone", std::nullopt}));
  auto out = nc::merge_history_tail("a3", "o", "", json::parse(R"([{"role":"user","text":"gone","ts":"T1"}])"), {},
                                    "история");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->changed);
  EXPECT_FALSE(has("a3.json"));
}

}  // namespace
