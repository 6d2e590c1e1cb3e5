// The companion files of a history: skip list, pending clear, sync point.
#include <gtest/gtest.h>

#include "model/history_records.hpp"
#include "model_test_util.hpp"

namespace novra::model {
namespace {

using test::expect_outcome;
using test::read_golden;

// The companion records are checked against golden files in both directions. An empty skip list
// writes as "[]". A pending clear without its optional middle field omits that key entirely. The
// sync point uses the largest u64 and an empty clearedAt to show that the full range and empty
// strings survive.
TEST(HistoryRecords, GoldenCompanionFilesAreByteExact) {
  std::vector<DeletedEntry> skip = {{"user", "удалено", std::nullopt},
                                    {"agent", "ответ", "2026-03-05 14:08"}};
  EXPECT_EQ(serialize_deleted_entry_list(skip), read_golden("history.deleted"));
  EXPECT_EQ(read_deleted_entry_list(read_golden("history.deleted")).value(), skip);
  EXPECT_EQ(serialize_deleted_entry_list({}), "[]");

  PendingClear pc{"a1", "t-7", "2026-03-05T11:08:00.123Z"};
  EXPECT_EQ(serialize_pending_clear(pc), read_golden("history.clearpending"));
  EXPECT_EQ(deserialize_pending_clear(read_golden("history.clearpending")).value(), pc);
  EXPECT_EQ(serialize_pending_clear({"a1", std::nullopt, "x"}), R"({"agent":"a1","at":"x"})");

  SyncPoint sp{18446744073709551615ULL, "", "https://bridge.example/api/agents/a1/history?topic=t-7"};
  EXPECT_EQ(serialize_sync_point(sp), read_golden("history.sync"));
  EXPECT_EQ(deserialize_sync_point(read_golden("history.sync")).value(), sp);
}

// add_deleted_entry returns false and adds nothing when an equal entry is already present. A
// missing ts, an empty ts and "t" all count as different, which leaves three entries.
TEST(HistoryRecords, SkipListKeepsOneEntryPerMessage) {
  std::vector<DeletedEntry> list;
  EXPECT_TRUE(add_deleted_entry(list, {"user", "a", std::nullopt}));
  EXPECT_FALSE(add_deleted_entry(list, {"user", "a", std::nullopt}));
  EXPECT_TRUE(add_deleted_entry(list, {"user", "a", ""}));
  EXPECT_TRUE(add_deleted_entry(list, {"user", "a", "t"}));
  EXPECT_FALSE(add_deleted_entry(list, {"user", "a", "t"}));
  EXPECT_EQ(list.size(), 3u);
}

struct Case {
  const char* text;
  const char* error;
};

// For DeletedEntry, ts is optional and null is read the same as absent. The array form needs at
// least the first two of its three elements.
TEST(HistoryRecords, ReadingRules) {
  const Case deleted[] = {
      {R"({"role":"u","text":"t"})", ""},
      {R"({"role":"u","text":"t","ts":null})", ""},
      {R"({"role":"u"})", "missing field `text` at line 1 column 12"},
      {R"({"role":"u","role":"v","text":"t"})", "duplicate field `role` at line 1 column 18"},
      {"[]", "invalid length 0, expected struct DeletedEntry with 3 elements at line 1 column 2"},
      {R"(["u"])", "invalid length 1, expected struct DeletedEntry with 3 elements at line 1 column 5"},
      {R"(["u","t"])", ""},
      {"5", "invalid type: integer `5`, expected struct DeletedEntry at line 1 column 1"},
  };
  for (const Case& c : deleted) expect_outcome(deserialize_deleted_entry(c.text), c.error, c.text);
  EXPECT_FALSE(deserialize_deleted_entry(R"({"role":"u","text":"t","ts":null})")->ts);

  // In the map form of PendingClear only the middle field may be left out. In the array form a
  // null middle is accepted, but `at` must still be present as the third element.
  const Case pending[] = {
      {R"({"agent":"a","at":"x"})", ""},
      {R"({"agent":"a"})", "missing field `at` at line 1 column 13"},
      {"[]", "invalid length 0, expected struct PendingClear with 3 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 2, expected struct PendingClear with 3 elements at line 1 column 5"},
      {R"(["a",null])", "invalid length 2, expected struct PendingClear with 3 elements at line 1 column 10"},
      {R"(["a",null,"x"])", ""},
  };
  for (const Case& c : pending) expect_outcome(deserialize_pending_clear(c.text), c.error, c.text);

  // seq must be a non-negative integer that fits u64, so 2^64 becomes a float and is refused, as
  // are 1.0 and "1". clearedAt may be absent and then reads as an empty string.
  const Case sync[] = {
      {R"({"seq":1,"src":"s"})", ""},
      {R"({"seq":18446744073709551616,"src":"s"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"seq":-1,"src":"s"})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"seq":1.0,"src":"s"})", "invalid type: floating point `1.0`, expected u64 at line 1 column 10"},
      {R"({"seq":"1","src":"s"})", "invalid type: string \"1\", expected u64 at line 1 column 10"},
      {R"({"src":"s"})", "missing field `seq` at line 1 column 11"},
      {R"([7,"c","s"])", ""},
      {R"([7])", "invalid length 2, expected struct SyncPoint with 3 elements at line 1 column 3"},
  };
  for (const Case& c : sync) expect_outcome(deserialize_sync_point(c.text), c.error, c.text);
  SyncPoint s = deserialize_sync_point(R"({"seq":1,"src":"s"})").value();
  EXPECT_EQ(s.clearedAt, "");
  // The writer emits clearedAt even when it is empty, placed between seq and src.
  EXPECT_EQ(serialize_sync_point(s), R"({"seq":1,"clearedAt":"","src":"s"})");
  EXPECT_EQ(deserialize_sync_point(R"([7,"c","s"])").value(), (SyncPoint{7, "c", "s"}));
}

}  // namespace
}  // namespace novra::model
