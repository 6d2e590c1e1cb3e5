/*
 * Tests the helpers that read the bridge's history answers, and the HTTP read that refreshes a
 * refused token. Header parsing and the incremental-sync check run without a server. Address
 * building is checked on plain strings, and the deletions-log parser on JSON. bridge_history_get
 * and history_total_probe run against the fixture's fake bridge, whose recorded requests show how
 * many calls and refreshes took place. Each test sets up its own fake routes, so the tests do not
 * depend on running in any order.
 */
#include "conversations/history_reads.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"

namespace nc = novra::conversations;
using json = nlohmann::json;
using novra::test::FakeReply;

namespace {

// Reuses ConversationTest unchanged; the TEST_F cases below call its bridge, write_session and log
// helpers.
class HistoryReadsTest : public novra::test::ConversationTest {};

// Builds a 200 response with exactly the given header names and values, so parse_history_headers
// sees the spelling and spacing listed, such as the lowercase x-history-seq below.
novra::http::Response answer_with(std::vector<std::pair<std::string, std::string>> headers) {
  novra::http::Response r;
  r.status = 200;
  r.headers = std::move(headers);
  return r;
}

TEST(HistoryHeaders, NumbersAndFlagsFollowTheHeaderRules) {
  // Leading and trailing spaces and a single leading plus are accepted. A minus, an inner space,
  // empty text, a lone plus and hex all give nullopt. 18446744073709551615 (UINT64_MAX) parses, so
  // 18446744073709551616 is the first value that overflows.
  struct Case {
    const char* value;
    std::optional<std::uint64_t> number;
  } numbers[] = {{"42", 42}, {" 42 ", 42}, {"+7", 7}, {"-1", std::nullopt}, {"4 2", std::nullopt},
                 {"", std::nullopt}, {"+", std::nullopt}, {"18446744073709551615", UINT64_MAX},
                 {"18446744073709551616", std::nullopt}, {"0x1", std::nullopt}};
  for (const auto& c : numbers) EXPECT_EQ(nc::parse_header_number(c.value), c.number) << c.value;

  // Header names match regardless of case, and values are trimmed: " +12 " yields 12, and the
  // cleared-at time loses its spaces.
  auto h = nc::parse_history_headers(answer_with({{"x-history-seq", " +12 "},
                                                  {"X-History-Cleared-At", " 2026-01-01T00:00:00Z "},
                                                  {"X-History-Incremental", "1"},
                                                  {"X-History-Gap", "0"},
                                                  {"X-History-Deleted", "  "},
                                                  {"X-History-Deleted-From", "x"}}));
  EXPECT_EQ(h.seq, 12u);
  EXPECT_EQ(h.clearedAt, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(h.incremental);
  EXPECT_FALSE(h.gap);
  EXPECT_FALSE(h.deleted) << "a blank X-History-Deleted counts as false";
  EXPECT_EQ(h.deletedFrom, 1u) << "an invalid number counts as 1";

  // A negative sequence leaves seq empty, and "yes" sets the deleted flag where a blank value did
  // not. An absent X-History-Deleted-From also gives 1.
  auto none = nc::parse_history_headers(answer_with({{"X-History-Seq", "-3"}, {"X-History-Deleted", "yes"}}));
  EXPECT_FALSE(none.seq);
  EXPECT_TRUE(none.deleted);
  EXPECT_EQ(none.deletedFrom, 1u);
}

TEST(HistoryHeaders, IncrementalAnswerIsUsableOnlyWhenNothingIsMissing) {
  // The point has seq 9 and clear time c1. With deletedFrom 10 the log starts at 9 + 1 and the
  // answer is usable, while 11 is not. A gap, a non-incremental answer, an absent seq, or a clear
  // time different from the point's (even an empty one) each make it unusable.
  novra::model::SyncPoint point{9, "c1", "u"};
  nc::HistoryHeaders good{.seq = 12, .clearedAt = "c1", .incremental = true, .gap = false, .deleted = true,
                          .deletedFrom = 10};
  EXPECT_TRUE(nc::incremental_sync_usable(point, good));
  // Copies the good headers, applies one edit and asks again, so each expectation below changes
  // exactly one field.
  auto with = [&](auto edit) {
    nc::HistoryHeaders h = good;
    edit(h);
    return nc::incremental_sync_usable(point, h);
  };
  EXPECT_FALSE(with([](auto& h) { h.deletedFrom = 11; })) << "the deletions log no longer reaches back";
  EXPECT_FALSE(with([](auto& h) { h.gap = true; }));
  EXPECT_FALSE(with([](auto& h) { h.incremental = false; }));
  EXPECT_FALSE(with([](auto& h) { h.seq.reset(); }));
  EXPECT_FALSE(with([](auto& h) { h.clearedAt = "c2"; }));
  EXPECT_FALSE(with([](auto& h) { h.clearedAt = ""; }));
}

// after is joined with ? or, when a query already exists, with &. The deletions log inserts
// /deleted into the path ahead of any query, keeping topic before after.
TEST(HistoryAddresses, AfterAndDeletionsLogJoinTheQueryRightly) {
  EXPECT_EQ(nc::bridge_query_after("http://b/api/agents/a/history", 5), "http://b/api/agents/a/history?after=5");
  EXPECT_EQ(nc::bridge_query_after("http://b/h?topic=t1", 5), "http://b/h?topic=t1&after=5");
  EXPECT_EQ(nc::deleted_log_url("http://b/api/agents/a/history", 7), "http://b/api/agents/a/history/deleted?after=7");
  EXPECT_EQ(nc::deleted_log_url("http://b/h?topic=t1", 7), "http://b/h/deleted?topic=t1&after=7");
}

TEST(DeletionsLog, ElementsWithoutTimeAreIgnoredAndRolesMapped) {
  // assistant maps to agent, while user, an absent role and any other role map to user. Elements
  // with no ts or a blank ts are dropped, times are trimmed, and the non-object element 5 is
  // skipped.
  auto log = json::parse(R"({"deleted":[{"role":"assistant","ts":" t1 "},{"role":"user","ts":"t2"},
      {"ts":"t3"},{"role":"agent","ts":"t4"},{"role":"assistant"},{"role":"assistant","ts":"  "},5]})");
  EXPECT_EQ(nc::deleted_log_entries(log), (std::vector<nc::RemoteDeletion>{
                                              {"agent", "t1"}, {"user", "t2"}, {"user", "t3"}, {"user", "t4"}}));
  EXPECT_TRUE(nc::deleted_log_entries(json::parse(R"({"deleted":{}})")).empty());
  EXPECT_TRUE(nc::deleted_log_entries(json::array()).empty());
  // A body that does not parse becomes an error that starts with the deletions-log prefix.
  novra::http::Response bad;
  bad.body = "<html>";
  EXPECT_TRUE(nc::deleted_log_error(bad).error().starts_with("журнал удалений: "));
}

// The bridge refuses every token except tok2 with 403. One POST to /auth/refresh returns tok2, the
// GET is repeated once, and the caller's token string is overwritten so later calls reuse it.
TEST_F(HistoryReadsTest, RefusedTokenIsRefreshedOnceAndReplaced) {
  write_session(session_on(bridge.base_url(), "tok"));
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"tok2"})"});
  bridge.handle("GET", "/h", [](const novra::test::RecordedRequest& r) {
    if (r.header("authorization") == "Bearer tok2") return FakeReply{.body = "[]"};
    return FakeReply{.status = 403, .body = R"({"error":"no"})"};
  });
  std::string token = "tok";
  auto answer = nc::bridge_history_get(bridge.base_url() + "/h", 30, token);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(token, "tok2");
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(bridge.count("GET", "/h"), 2u);
}

// A 401 with an empty token and a 500 with a token both fail at once. Neither triggers a refresh,
// and both errors carry the bridge-history prefix.
TEST_F(HistoryReadsTest, FailuresAreHistoryErrorsWithoutRetries) {
  bridge.route("GET", "/h", {.status = 401, .body = "{}"});
  std::string empty;
  auto refused = nc::bridge_history_get(bridge.base_url() + "/h", 30, empty);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("история моста: ")) << refused.error();
  EXPECT_EQ(bridge.count("GET", "/h"), 1u) << "no refresh without a token";
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 0u);

  bridge.route("GET", "/h", {.status = 500, .body = "boom"});
  std::string token = "tok";
  EXPECT_TRUE(nc::bridge_history_get(bridge.base_url() + "/h", 30, token).error().starts_with("история моста: "));
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 0u);
}

// The v query picks the fake answer. A probe succeeds only with a 200, an X-History-Total header
// (" 2 " gives 2) and a JSON array body. The newest time is the body's last ts, or empty for an
// empty array, so total 2 with a single element t9 gives {2, t9}.
TEST_F(HistoryReadsTest, ProbeGivesTotalAndNewestTimeOrNothing) {
  bridge.handle("GET", "/h", [](const novra::test::RecordedRequest& r) {
    std::string which = r.query.find("v")->second;
    if (which == "empty") return FakeReply{.headers = {{"X-History-Total", "0"}}, .body = "[]"};
    if (which == "two") return FakeReply{.headers = {{"X-History-Total", " 2 "}}, .body = R"([{"ts":"t9"}])"};
    if (which == "nototal") return FakeReply{.body = "[]"};
    if (which == "badbody") return FakeReply{.headers = {{"X-History-Total", "1"}}, .body = "{"};
    return FakeReply{.status = 500, .headers = {{"X-History-Total", "1"}}, .body = "[]"};
  });
  // An empty token is passed, so no probe request may carry an Authorization header.
  auto probe = [&](const std::string& v) { return nc::history_total_probe(bridge.base_url() + "/h?v=" + v, ""); };
  EXPECT_EQ(probe("empty"), (nc::CachePair{0, ""}));
  EXPECT_EQ(probe("two"), (nc::CachePair{2, "t9"}));
  EXPECT_FALSE(probe("nototal"));
  EXPECT_FALSE(probe("badbody"));
  EXPECT_FALSE(probe("error"));
  for (const auto& r : bridge.requests()) EXPECT_EQ(r.header("authorization"), "") << "no token, no header";
}

}  // namespace
