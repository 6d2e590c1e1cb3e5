/*
 * Tests the companion files kept beside each history file: clear tombstone, skip list of deleted
 * entries, pending-clear marker and sync point, each named after the key's history file.
 * history_filter_cleared_and_deleted drops entries at or before the tombstone time and entries the
 * skip list covers, comparing times with time_text_at_or_after. Inside an OperationScope opened
 * before an account change, writers refuse with kAccountChangedText and removers leave files as
 * they are. Outside any scope, or after a sign-in that keeps the account, they proceed.
 */
#include "conversations/companion_files.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/pending_clear.hpp"
#include "conversations/sync_points.hpp"
#include "fixture.hpp"

namespace nc = novra::conversations;
namespace nb = novra::bridge;
using novra::model::DeletedEntry;
using novra::test::read_file;
using novra::test::write_file;

namespace {

class CompanionFilesTest : public novra::test::ConversationTest {};

// Minimal entry type. kept maps it to a HistoryEntryKey of role, text and time, so the filter
// works on any entry type.
struct Entry {
  std::string role, text, ts;
};

// Filters the entries in place for the key and returns the texts that survive, in order.
std::vector<std::string> kept(const std::string& key, std::vector<Entry> entries) {
  nc::history_filter_cleared_and_deleted(key, entries, [](const Entry& e) {
    return novra::model::HistoryEntryKey{e.role, e.text, e.ts};
  });
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.text);
  return out;
}

// Each companion name is the key with @ and spaces turned into underscores, plus its own ending. A
// slash becomes an underscore too, and Cyrillic letters stay.
TEST_F(CompanionFilesTest, FileNamesFollowTheHistoryFileOfTheKey) {
  EXPECT_EQ(nc::history_cleared_path("agent-1@topic 7")->filename(), "agent-1_topic_7.cleared");
  EXPECT_EQ(nc::history_deleted_path("agent-1@topic 7")->filename(), "agent-1_topic_7.deleted");
  EXPECT_EQ(nb::pending_clear_path("agent-1@topic 7")->filename(), "agent-1_topic_7.clearpending");
  EXPECT_EQ(nc::sync_point_path("agent-1@topic 7")->filename(), "agent-1_topic_7.sync");
  EXPECT_EQ(nc::history_cleared_path("Агент/sub")->filename(), "Агент_sub.cleared");
}

// The tombstone is stored trimmed of surrounding whitespace, and a blank file reads as no
// tombstone.
TEST_F(CompanionFilesTest, TombstoneIsTrimmedAndBlankReadsAsNone) {
  EXPECT_FALSE(nc::load_clear_tombstone("a1"));
  ASSERT_TRUE(nc::write_clear_tombstone("a1", " 2026-01-02T03:04:05.006Z\n"));
  EXPECT_EQ(read_history("a1.cleared"), "2026-01-02T03:04:05.006Z");
  EXPECT_EQ(nc::load_clear_tombstone("a1"), "2026-01-02T03:04:05.006Z");
  write_file(history_file("a1.cleared"), "  \n\n ");
  EXPECT_FALSE(nc::load_clear_tombstone("a1"));
  nc::remove_clear_tombstone("a1");
  EXPECT_FALSE(has("a1.cleared"));
  nc::remove_clear_tombstone("a1");  // nothing to remove: silent
}

// An entry is a duplicate only when role, text and time all match. The second add is dropped, the
// same text with a time is kept as a separate entry, and a missing time is left out of the JSON.
TEST_F(CompanionFilesTest, SkipListKeepsOneOfEachEntryAndRewritesTheFile) {
  ASSERT_TRUE(nc::add_to_skip_list("a1", {"user", "привет", std::nullopt}));
  ASSERT_TRUE(nc::add_to_skip_list("a1", {"user", "привет", std::nullopt}));
  ASSERT_TRUE(nc::add_to_skip_list("a1", {"user", "привет", "2026-01-01T00:00:00Z"}));
  EXPECT_EQ(read_history("a1.deleted"),
            R"([{"role":"user","text":"привет"},{"role":"user","text":"привет","ts":"2026-01-01T00:00:00Z"}])");
  EXPECT_EQ(nc::load_skip_list("a1").size(), 2u);

  // A skip list that is not JSON loads as empty and is overwritten by the next add.
  write_file(history_file("a2.deleted"), "not json");
  EXPECT_TRUE(nc::load_skip_list("a2").empty());
  ASSERT_TRUE(nc::add_to_skip_list("a2", {"agent", "x", std::nullopt}));
  EXPECT_EQ(read_history("a2.deleted"), R"([{"role":"agent","text":"x"}])")
      << "a damaged list is replaced by one holding only the new entry";
}

// With the tombstone at 10:00:00Z, old at exactly 10:00:00Z and at mark at 10:00:00.000+00:00 are
// dropped. after at .001Z and the entry with no time are kept. The untimed skip entry removes one
// of the two deleted entries, not both, and the timed one removes only timed at 01-05, leaving
// four texts.
TEST_F(CompanionFilesTest, FilterDropsWhatTheTombstoneAndTheSkipListCover) {
  std::vector<Entry> entries = {{"user", "old", "2026-01-01T10:00:00Z"},
                                {"agent", "at mark", "2026-01-01T10:00:00.000+00:00"},
                                {"agent", "no ts", ""},
                                {"agent", "after", "2026-01-01T10:00:00.001Z"},
                                {"user", "deleted", "2026-01-02T00:00:00Z"},
                                {"user", "deleted", "2026-01-03T00:00:00Z"},
                                {"agent", "timed", "2026-01-04T00:00:00Z"},
                                {"agent", "timed", "2026-01-05T00:00:00Z"}};
  // Without a tombstone or skip list, all eight entries pass.
  EXPECT_EQ(kept("k", entries).size(), entries.size()) << "no tombstone, no skip list: input untouched";

  ASSERT_TRUE(nc::write_clear_tombstone("k", "2026-01-01T10:00:00Z"));
  ASSERT_TRUE(nc::add_to_skip_list("k", {"user", "deleted", std::nullopt}));
  ASSERT_TRUE(nc::add_to_skip_list("k", {"agent", "timed", "2026-01-05T00:00:00Z"}));
  EXPECT_EQ(kept("k", entries),
            (std::vector<std::string>{"no ts", "after", "deleted", "timed"}));
}

// Two texts that both read as times compare as instants, whatever their zone or number of fraction
// digits. 13:00+03:00 is 10:00Z and so earlier than 10:00:00.001Z, and .5 is 500 ms and so after
// .499. Other texts compare as plain strings.
TEST_F(CompanionFilesTest, TimeTextsCompareAsInstantsWhenBothAreTimes) {
  struct Case {
    const char* a;
    const char* b;
    bool at_or_after;
  } cases[] = {
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00.000Z", true},
      {"2026-01-01T13:00:00+03:00", "2026-01-01T10:00:00.001Z", false},
      {"2026-01-01T10:00:00.5Z", "2026-01-01T10:00:00.499Z", true},
      {"b", "a", true},
      {"a", "ab", false},  // a proper prefix is smaller
      {"ab", "ab", true},
  };
  for (const auto& c : cases) EXPECT_EQ(nc::time_text_at_or_after(c.a, c.b), c.at_or_after) << c.a << " vs " << c.b;
}

// Each remover deletes its own companion file and leaves the others to their own removers.
TEST_F(CompanionFilesTest, RemovalsDeleteMarkerSyncPointAndSkipList) {
  write_file(history_file("a1.clearpending"), R"({"agent":"a1","at":"x"})");
  write_file(history_file("a1.sync"), R"({"seq":1,"clearedAt":"","src":"u"})");
  write_file(history_file("a1.deleted"), "[]");
  nc::remove_pending_clear("a1");
  nc::remove_sync_point("a1");
  nc::remove_skip_list("a1");
  EXPECT_FALSE(has("a1.clearpending"));
  EXPECT_FALSE(has("a1.sync"));
  EXPECT_FALSE(has("a1.deleted"));
}

// The account guard over every companion write: writers answer its text,
// removers stay silent, and the files stay as they were.
TEST_F(CompanionFilesTest, WritesOfAPreviousAccountAreRefusedAndLeaveFilesAlone) {
  write_file(history_file("a1.cleared"), "T0");
  write_file(history_file("a1.deleted"), "[]");
  write_file(history_file("a1.clearpending"), R"({"agent":"a1","at":"T0"})");
  write_file(history_file("a1.sync"), R"({"seq":1,"clearedAt":"","src":"u"})");
  write_file(history_file("a1.json"), "[]");
  // The scope opens before change_account, so every call below belongs to the previous account.
  nb::OperationScope scope;
  change_account();
  EXPECT_EQ(nc::write_clear_tombstone("a1", "T1").error(), nb::kAccountChangedText);
  EXPECT_EQ(nc::add_to_skip_list("a1", {"user", "x", std::nullopt}).error(), nb::kAccountChangedText);
  nc::remove_clear_tombstone("a1");
  nc::remove_pending_clear("a1");
  nc::remove_sync_point("a1");
  // save_sync_point and history_cache_put give no result. The checks show they changed nothing,
  // that the dropped cache write was logged, and that no line was logged for the sync point.
  nc::save_sync_point("a1", {5, "", "u"});
  nc::history_cache_put("a1", {1, "t"});
  EXPECT_EQ(read_history("a1.cleared"), "T0");
  EXPECT_EQ(read_history("a1.deleted"), "[]");
  EXPECT_TRUE(has("a1.clearpending"));
  EXPECT_EQ(read_history("a1.sync"), R"({"seq":1,"clearedAt":"","src":"u"})");
  EXPECT_FALSE(nc::history_cache_get("a1"));
  EXPECT_NE(log_text().find("[chat] поздняя запись прежнего аккаунта в кэш чатов отброшена"), std::string::npos);
  EXPECT_EQ(log_text().find("точка сверки не записана"), std::string::npos);
}

// Without an open operation the guards always allow, even right after an
// account change; a sign-in that keeps the account refuses nothing.
TEST_F(CompanionFilesTest, GuardsAllowOutsideAnOperationAndWhenTheAccountStays) {
  // The counter advances with no operation open, so the guards below still allow.
  change_account();
  EXPECT_TRUE(nb::ensure_account_unchanged());
  EXPECT_TRUE(nb::chat_cache_write_allowed());
  ASSERT_TRUE(nc::write_clear_tombstone("a1", "T1"));

  write_session(session_on(bridge.base_url(), "tok"));
  nb::OperationScope scope;
  // A sign-in whose identity matches the current one, so the account stays and the open scope
  // keeps working.
  nb::SessionIdentity same{"anna", bridge.base_url(), "t1"};
  ASSERT_TRUE(nb::bump_account_generation(false, "anna", same, home.data_dir() / "session.json",
                                          session_on(bridge.base_url(), "tok2").dump()));
  EXPECT_TRUE(nb::ensure_account_unchanged());
  EXPECT_TRUE(nc::add_to_skip_list("a1", {"user", "x", std::nullopt}));
}

// Inside a stale scope, ensure_account_unchanged fails with the account-changed text and logs that
// the operation stopped before any request to the bridge.
TEST_F(CompanionFilesTest, EnsureAccountUnchangedStopsAnOperationOfThePreviousAccount) {
  nb::OperationScope scope;
  change_account();
  EXPECT_EQ(nb::ensure_account_unchanged().error(), nb::kAccountChangedText);
  EXPECT_NE(log_text().find("[chat] операция прежнего аккаунта остановлена до запроса к мосту"), std::string::npos);
}

}  // namespace
