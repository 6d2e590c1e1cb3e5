/*
 * Tests the per-agent sync point file, the cache of history total and newest time, and the
 * rate-limited logging of sync outcomes. A saved point is returned only while the agent's history
 * file exists and its stored source address exactly equals the one asked for. The cache is scoped
 * to the data folder and emptied when the account generation is bumped. Outcome logging takes the
 * current time as an argument, so the test moves the clock by hand.
 */
#include "conversations/sync_points.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"

namespace nc = novra::conversations;
namespace nb = novra::bridge;
using json = nlohmann::json;
using novra::test::write_file;

namespace {

class SyncPointsTest : public novra::test::ConversationTest {};

// src must match exactly, so another host and an added subagent query both give nothing. Deleting
// the history file, or a .sync file that does not parse, also yields no point.
TEST_F(SyncPointsTest, PointIsCompactAndUsedOnlyWithItsHistoryAndAddress) {
  write_file(history_file("a1.json"), "[]");
  nc::save_sync_point("a1", {42, "", "http://b/api/agents/a1/history"});
  EXPECT_EQ(read_history("a1.sync"), R"({"seq":42,"clearedAt":"","src":"http://b/api/agents/a1/history"})");
  auto point = nc::load_sync_point("a1", "http://b/api/agents/a1/history");
  ASSERT_TRUE(point);
  EXPECT_EQ(point->seq, 42u);
  EXPECT_FALSE(nc::load_sync_point("a1", "http://c/api/agents/a1/history")) << "another address";
  EXPECT_FALSE(nc::load_sync_point("a1", "http://b/api/agents/a1/history?subagent=x"));
  std::filesystem::remove(history_file("a1.json"));
  EXPECT_FALSE(nc::load_sync_point("a1", "http://b/api/agents/a1/history")) << "history deleted";
  write_file(history_file("a1.json"), "[]");
  write_file(history_file("a1.sync"), "{broken");
  EXPECT_FALSE(nc::load_sync_point("a1", "http://b/api/agents/a1/history"));
}

TEST_F(SyncPointsTest, FailedPointWriteIsLogged) {
  // A directory where the .sync file should go makes the write fail; the failure shows only in the
  // log.
  std::filesystem::create_directories(history_file("a1.sync"));  // a folder where the file goes
  nc::save_sync_point("a1", {1, "", "u"});
  EXPECT_NE(log_text().find("[bridge] история a1: точка сверки не записана: "), std::string::npos);
}

// A second put for the same key replaces the first. After a session is written and the account
// generation is bumped, the cache is empty, so a probe for the new account cannot compare against
// the old account's values.
TEST_F(SyncPointsTest, CacheIsPerDataFolderAndForgottenOnAccountChange) {
  EXPECT_FALSE(nc::history_cache_get("a1"));
  nc::history_cache_put("a1", {3, "t3"});
  EXPECT_EQ(nc::history_cache_get("a1"), (nc::CachePair{3, "t3"}));
  nc::history_cache_put("a1", {4, "t4"});
  EXPECT_EQ(nc::history_cache_get("a1"), (nc::CachePair{4, "t4"}));
  {
    novra::test::TempHome other;  // another data folder sees nothing
    EXPECT_FALSE(nc::history_cache_get("a1"));
  }
  write_session(session_on(bridge.base_url(), "tok"));
  ASSERT_TRUE(nb::bump_account_generation(true, "boris", std::nullopt, home.data_dir() / "session.json", "{}"));
  EXPECT_FALSE(nc::history_cache_get("a1")) << "a probe of the new account never meets the old values";
}

TEST_F(SyncPointsTest, CachePairOnlyForArrays) {
  // The total is the array length, and the time is the last element's ts when that is a string,
  // else empty. A non-array gives nothing.
  EXPECT_EQ(nc::history_total_and_last_ts(json::parse(R"([{"ts":"a"},{"ts":"b"}])")), (nc::CachePair{2, "b"}));
  EXPECT_EQ(nc::history_total_and_last_ts(json::parse(R"([{"ts":"a"},{"ts":5}])")), (nc::CachePair{2, ""}));
  EXPECT_EQ(nc::history_total_and_last_ts(json::array()), (nc::CachePair{0, ""}));
  EXPECT_FALSE(nc::history_total_and_last_ts(json::parse(R"({"items":[]})")));
}

// State is kept per key. A given failure text is logged at most once per 300 seconds: 299 stays
// silent, 300 logs again. A different text logs at once, and another key has its own state. A
// success logs a recovery line only after a failure, and only once, and resets the state so the
// old failure text logs at once next time.
TEST_F(SyncPointsTest, FailureIsLoggedOncePer300SecondsAndRecoveryOnce) {
  auto t0 = std::chrono::steady_clock::now();
  // Counts every occurrence of a text in the whole log, since the log keeps growing across calls.
  auto count = [&](const std::string& part) {
    std::string log = log_text();
    std::size_t n = 0;
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  using std::chrono::seconds;
  novra::Status e1 = std::unexpected(std::string("нет сети"));
  novra::Status e2 = std::unexpected(std::string("HTTP 500"));
  nc::history_sync_outcome_log("k", {}, t0);
  EXPECT_EQ(count("снова проходит"), 0u) << "success without an earlier failure is silent";
  nc::history_sync_outcome_log("k", e1, t0);
  nc::history_sync_outcome_log("k", e1, t0 + seconds(299));
  EXPECT_EQ(count("сверка истории k не прошла: нет сети"), 1u);
  nc::history_sync_outcome_log("k", e1, t0 + seconds(300));
  EXPECT_EQ(count("сверка истории k не прошла: нет сети"), 2u);
  nc::history_sync_outcome_log("k", e2, t0 + seconds(301));
  EXPECT_EQ(count("сверка истории k не прошла: HTTP 500"), 1u) << "another text is logged at once";
  nc::history_sync_outcome_log("other", e2, t0 + seconds(301));
  EXPECT_EQ(count("сверка истории other не прошла"), 1u);
  nc::history_sync_outcome_log("k", {}, t0 + seconds(302));
  nc::history_sync_outcome_log("k", {}, t0 + seconds(303));
  EXPECT_EQ(count("[bridge] сверка истории k снова проходит"), 1u);
  nc::history_sync_outcome_log("k", e1, t0 + seconds(304));
  EXPECT_EQ(count("сверка истории k не прошла: нет сети"), 3u) << "after a recovery the same text is news";
}

}  // namespace
