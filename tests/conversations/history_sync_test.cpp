/*
 * Drives bridge_sync_history end to end against the fake bridge. The first sync reads the whole
 * history and saves a sync point. Later syncs ask only for entries after that point, plus the
 * deletions log, and fall back to one full read when the incremental answer is unusable. The tests
 * also cover the probe that skips unchanged histories, sub-agent addressing, remote and pending
 * clears, failed attachment downloads, an account change mid-read, and rate-limited failure
 * logging. The history folder's .json, .sync, .cleared and .clearpending files carry state from
 * one call to the next, so the order of calls inside each test matters.
 */
#include "conversations/history_sync.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "conversations/companion_files.hpp"
#include "fixture.hpp"
#include "turns/history.hpp"

namespace nc = novra::conversations;
namespace nb = novra::bridge;
using json = nlohmann::json;
using novra::test::FakeReply;
using novra::test::RecordedRequest;
using novra::test::write_file;

namespace {

constexpr const char* kHistory = "/api/agents/a1/history";

// SetUp registers bridge agent a1 with token tok, whose send address is on the fake bridge, plus a
// local agent. Sync requests for a1 are expected at kHistory, beside that send address.
class HistorySyncTest : public novra::test::ConversationTest {
 protected:
  void SetUp() override {
    write_agents(json::array({novra::test::http_agent_entry("a1", bridge.base_url() + "/api/agents/a1/send", "tok"),
                              novra::test::agent_entry("local1", "local", std::nullopt, std::nullopt)}));
  }
  std::string history_url() { return bridge.base_url() + kHistory; }
  // Flattens a stored history into role:text strings. A missing or unreadable history gives an
  // empty list, so assertions can compare plain vectors.
  std::vector<std::string> stored(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& m : novra::turns::load_history(key).value_or(std::vector<novra::model::Message>{}))
      out.push_back(m.role + ":" + m.text);
    return out;
  }
  // The bridge's history: full reads get `all`; reads "after" get `tail`
  // with incremental headers when `incremental`.
  void serve(json all, json tail = json::array(), std::vector<std::pair<std::string, std::string>> extra = {}) {
    // The extra headers go on every answer, but the incremental header is added only to reads that
    // carry after, so a full read never claims to be incremental.
    bridge.handle("GET", kHistory, [=](const RecordedRequest& r) {
      FakeReply reply;
      reply.headers = extra;
      if (r.query.count("after")) {
        reply.body = tail.dump();
        reply.headers.push_back({"X-History-Incremental", "1"});
      } else {
        reply.body = all.dump();
      }
      return reply;
    });
  }
  // With no key, counts history GETs that have no query at all (full reads); with a key, counts
  // those whose query contains it.
  std::size_t reads(const std::string& query_key = "") {
    std::size_t n = 0;
    for (const auto& r : bridge.requests("GET", kHistory))
      if (query_key.empty() ? r.query.empty() : r.query.count(query_key) > 0) ++n;
    return n;
  }
};

json entry(const std::string& role, const std::string& text, const std::string& ts) {
  return {{"role", role}, {"text", text}, {"ts", ts}};
}

// The first call has no point, so it reads the full list, maps assistant to agent, and saves seq 7
// with the read address. The second call sends after=7 and gets tail a2. X-History-Deleted is set
// and the log starts at 3, not above 7 + 1, so the deletions log is fetched; it removes user q1 by
// its time and records q1 in the skip list. The third call finds nothing new to apply.
TEST_F(HistorySyncTest, FullThenIncrementalWithDeletions) {
  json all = json::array({entry("user", "q1", "2026-01-01T10:00:00Z"), entry("assistant", "a1", "2026-01-01T10:00:05Z")});
  json tail = json::array({entry("assistant", "a2", "2026-01-01T10:01:00Z")});
  serve(all, tail, {{"X-History-Seq", "7"}, {"X-History-Deleted", "1"}, {"X-History-Deleted-From", "3"}});
  bridge.route("GET", std::string(kHistory) + "/deleted",
               {.body = R"({"deleted":[{"role":"user","ts":"2026-01-01T10:00:00Z"}]})"});

  auto first = nc::bridge_sync_history("a1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_EQ(stored("a1"), (std::vector<std::string>{"user:q1", "agent:a1"}));
  // clearedAt is stored empty because no X-History-Cleared-At header was sent.
  EXPECT_EQ(read_history("a1.sync"), R"({"seq":7,"clearedAt":"","src":")" + history_url() + R"("})");
  EXPECT_EQ(bridge.requests("GET", kHistory)[0].header("authorization"), "Bearer tok");
  EXPECT_NE(log_text().find("история a1 сверена с мостом: 0 → 2 сообщений"), std::string::npos);

  auto second = nc::bridge_sync_history("a1");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(*second);
  EXPECT_EQ(bridge.requests("GET", kHistory).back().target, std::string(kHistory) + "?after=7");
  EXPECT_EQ(bridge.requests("GET", std::string(kHistory) + "/deleted").at(0).target,
            std::string(kHistory) + "/deleted?after=7");
  EXPECT_EQ(stored("a1"), (std::vector<std::string>{"agent:a1", "agent:a2"}));
  EXPECT_EQ(nc::load_skip_list("a1").size(), 1u);

  auto third = nc::bridge_sync_history("a1");
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third) << "nothing new";
}

// A 500 from the deletions log does not stop the tail from being applied, and the failure is
// logged. The point stays at seq 3 rather than 9, so the next sync asks from 3 again and the
// deletions are not lost.
TEST_F(HistorySyncTest, MissingDeletionsLogKeepsTheSyncPoint) {
  write_file(history_file("a1.json"), "[]");
  write_file(history_file("a1.sync"), R"({"seq":3,"clearedAt":"","src":")" + history_url() + R"("})");
  serve(json::array(), json::array({entry("assistant", "a2", "T9")}), {{"X-History-Seq", "9"}, {"X-History-Deleted", "1"}});
  bridge.route("GET", std::string(kHistory) + "/deleted", {.status = 500, .body = "{}"});
  auto r = nc::bridge_sync_history("a1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(stored("a1"), (std::vector<std::string>{"agent:a2"}));
  EXPECT_NE(log_text().find("история a1: журнал удалений не получен: история моста: "), std::string::npos);
  EXPECT_EQ(read_history("a1.sync"), R"({"seq":3,"clearedAt":"","src":")" + history_url() + R"("})");
}

// Each case sends a seq together with one disqualifying header: a gap, a clear time that differs
// from the point's empty one, or a deletions log starting at 5, which is above 3 + 1. Each case
// must make one after read, then exactly one full read whose content replaces the local history.
TEST_F(HistorySyncTest, UnusableIncrementalAnswersLeadToAFullRead) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"gap", {{"X-History-Seq", "9"}, {"X-History-Gap", "1"}}},
      {"cleared elsewhere", {{"X-History-Seq", "9"}, {"X-History-Cleared-At", "2020-01-01T00:00:00Z"}}},
      {"log too short", {{"X-History-Seq", "9"}, {"X-History-Deleted-From", "5"}}},
  };
  for (const auto& c : cases) {
    // Clears the previous case's requests and rewrites both files, so every case starts from the
    // same point and the same counts.
    bridge.clear_requests();
    write_file(history_file("a1.json"), "[]");
    write_file(history_file("a1.sync"), R"({"seq":3,"clearedAt":"","src":")" + history_url() + R"("})");
    serve(json::array({entry("user", "full", "2030-01-01T00:00:00Z")}), json::array(), c.headers);
    auto r = nc::bridge_sync_history("a1");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(reads("after"), 1u) << c.name;
    EXPECT_EQ(reads(), 1u) << c.name << ": one full read";
    EXPECT_EQ(stored("a1"), (std::vector<std::string>{"user:full"})) << c.name;
  }
}

// This bridge ignores after and never sends incremental headers, so the after answer is not
// trusted and the full list is used. With no X-History-Seq, the old point is kept unchanged. Once
// the point is removed, the next sync probes with limit=1; the total and newest time match the
// pair cached by the previous read, so nothing more is read and false is returned. After a second
// entry is served, the probe's newest time differs and one full read follows.
TEST_F(HistorySyncTest, BridgeIgnoringAfterIsReadInFullAndThenProbed) {
  write_file(history_file("a1.json"), "[]");
  write_file(history_file("a1.sync"), R"({"seq":3,"clearedAt":"","src":")" + history_url() + R"("})");
  json all = json::array({entry("user", "q", "2026-01-01T00:00:00Z")});
  // Captures all by reference, so the entry pushed later is what the third sync receives.
  bridge.handle("GET", kHistory, [&](const RecordedRequest& r) {
    if (r.query.count("limit")) return FakeReply{.headers = {{"X-History-Total", "1"}}, .body = all.dump()};
    return FakeReply{.body = all.dump()};
  });
  ASSERT_TRUE(nc::bridge_sync_history("a1").value_or(false));
  EXPECT_EQ(reads("after"), 1u);
  EXPECT_EQ(stored("a1"), (std::vector<std::string>{"user:q"}));
  EXPECT_EQ(read_history("a1.sync"), R"({"seq":3,"clearedAt":"","src":")" + history_url() + R"("})")
      << "no new point without X-History-Seq";

  std::filesystem::remove(history_file("a1.sync"));
  bridge.clear_requests();
  auto r = nc::bridge_sync_history("a1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_EQ(bridge.requests("GET", kHistory).size(), 1u) << "the probe showed that nothing changed";
  EXPECT_EQ(bridge.requests("GET", kHistory)[0].target, std::string(kHistory) + "?limit=1");

  all.push_back(entry("assistant", "new", "2026-01-01T00:00:05Z"));
  bridge.clear_requests();
  ASSERT_TRUE(nc::bridge_sync_history("a1").value_or(false));
  EXPECT_EQ(reads("limit"), 1u);
  EXPECT_EQ(reads(), 1u);
}

// Text after the first slash names a sub-agent. It is sent percent-encoded (space as %20) in a
// subagent query, and the history key joins agent and name with underscores in place of the slash
// and space. An empty agent or empty name makes the whole text an unknown id; otherwise an unknown
// agent is reported by the part before the slash.
TEST_F(HistorySyncTest, SubAgentIsAskedForByEncodedName) {
  serve(json::array({entry("assistant", "hi", "T1")}));
  ASSERT_TRUE(nc::bridge_sync_history("a1/Иван Петров").value_or(false));
  auto r = bridge.requests("GET", kHistory).at(0);
  EXPECT_EQ(r.target, std::string(kHistory) + "?subagent=%D0%98%D0%B2%D0%B0%D0%BD%20%D0%9F%D0%B5%D1%82%D1%80%D0%BE%D0%B2");
  EXPECT_TRUE(has("a1_Иван_Петров.json"));
  EXPECT_FALSE(has("a1.json"));

  bridge.clear_requests();
  EXPECT_EQ(nc::bridge_sync_history("/a1").error(), "Агент '/a1' не найден") << "a leading slash is part of the id";
  EXPECT_EQ(nc::bridge_sync_history("a1/").error(), "Агент 'a1/' не найден");
  EXPECT_EQ(nc::bridge_sync_history("zz/sub").error(), "Агент 'zz' не найден");
}

// A local agent, an http agent with a different path on the bridge, and an http agent without a
// scheme all return false, and the bridge receives no request at all.
TEST_F(HistorySyncTest, AgentsThatAreNotBridgeAgentsAreNotSynced) {
  write_agents(json::array({novra::test::agent_entry("local1", "local", std::nullopt, std::nullopt),
                            novra::test::http_agent_entry("h1", bridge.base_url() + "/agent", "t"),
                            novra::test::http_agent_entry("h2", "no-scheme/send", "t")}));
  for (const char* id : {"local1", "h1", "h2"}) {
    auto r = nc::bridge_sync_history(id);
    ASSERT_TRUE(r) << id;
    EXPECT_FALSE(*r) << id;
  }
  EXPECT_TRUE(bridge.requests().empty());
}

// The bridge reports a clear and a local history exists, so the file is deleted, the clear time is
// saved as a tombstone, and one log line is written. When the same clear is reported again,
// nothing is deleted, but the tombstone filters the full list: the entry dated before the clear is
// dropped and the later one kept.
TEST_F(HistorySyncTest, ClearFromAnotherDeviceIsAppliedOnce) {
  write_file(history_file("a1.json"), R"([{"role":"user","text":"old","ts":"x","attachments":[]}])");
  serve(json::array(), json::array(), {{"X-History-Cleared-At", "2026-02-01T00:00:00Z"}});
  auto r = nc::bridge_sync_history("a1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(has("a1.json"));
  EXPECT_EQ(nc::load_clear_tombstone("a1"), "2026-02-01T00:00:00Z");
  EXPECT_NE(log_text().find("история a1 очищена с другого устройства (cleared-at 2026-02-01T00:00:00Z)"),
            std::string::npos);

  // The same clear again: nothing to apply, and later messages stay.
  serve(json::array({entry("user", "before", "2026-01-31T00:00:00Z"), entry("user", "after", "2026-02-02T00:00:00Z")}),
        json::array(), {{"X-History-Cleared-At", "2026-02-01T00:00:00Z"}});
  ASSERT_TRUE(nc::bridge_sync_history("a1").value_or(false));
  EXPECT_EQ(stored("a1"), (std::vector<std::string>{"user:after"})) << "the tombstone keeps cleared messages out";
  // A third sync with the same answer leaves the same single entry.
  ASSERT_TRUE(nc::bridge_sync_history("a1"));
  EXPECT_EQ(stored("a1"), (std::vector<std::string>{"user:after"}));
}

// With no local history file there is nothing to clear, so the remote clear reports no change.
TEST_F(HistorySyncTest, RemoteClearWithoutALocalFileIsNoChange) {
  serve(json::array(), json::array(), {{"X-History-Cleared-At", "2026-02-01T00:00:00Z"}});
  auto r = nc::bridge_sync_history("a1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// A .clearpending marker holds a local clear not yet sent. It goes out as a DELETE before the
// history read, and on success both the marker and the .cleared tombstone are removed. When the
// DELETE fails, the marker is dropped only if the bridge's cleared-at is the same moment or later.
// Of the three cases (equal, one day later, one day earlier), only the earlier one keeps the
// marker.
TEST_F(HistorySyncTest, PendingClearIsDeliveredFirstOrDroppedWhenTheBridgeClearedLater) {
  // Delivered before the read.
  write_file(history_file("a1.clearpending"), R"({"agent":"a1","at":"2026-03-01T00:00:00.000Z"})");
  write_file(history_file("a1.cleared"), "2026-03-01T00:00:00.000Z");
  bridge.route("DELETE", kHistory, {.body = "{}"});
  serve(json::array());
  ASSERT_TRUE(nc::bridge_sync_history("a1"));
  ASSERT_EQ(bridge.count("DELETE", kHistory), 1u);
  EXPECT_EQ(bridge.requests()[0].method, "DELETE") << "the DELETE comes first";
  EXPECT_FALSE(has("a1.clearpending"));
  EXPECT_FALSE(has("a1.cleared"));

  // Not delivered; the bridge reports a clear at least as recent: dropped.
  struct Case {
    const char* cleared_at;
    bool marker_stays;
  } cases[] = {{"2026-03-01T00:00:00Z", false}, {"2026-03-02T00:00:00Z", false}, {"2026-02-28T00:00:00Z", true}};
  bridge.route("DELETE", kHistory, {.status = 500, .body = "{}"});
  for (const auto& c : cases) {
    write_file(history_file("a1.clearpending"), R"({"agent":"a1","at":"2026-03-01T00:00:00.000Z"})");
    serve(json::array(), json::array(), {{"X-History-Cleared-At", c.cleared_at}});
    ASSERT_TRUE(nc::bridge_sync_history("a1"));
    EXPECT_EQ(has("a1.clearpending"), c.marker_stays) << c.cleared_at;
  }
}

// A 503 on the attachment keeps the message text but skips the file. In that case neither the sync
// point nor the cached pair is stored, so the next sync repeats the full read. Once the download
// works, the content is saved at the attachment's path, the download carries the agent token, and
// the point is written.
TEST_F(HistorySyncTest, FailedAttachmentKeepsPointAndCacheBack) {
  serve(json::array({{{"role", "assistant"}, {"text", "file"}, {"ts", "T1"},
                      {"attachmentFiles", json::array({{{"id", "f1"}, {"name", "a.txt"}, {"url", "/files/f1"}}})}}}),
        json::array(), {{"X-History-Seq", "4"}});
  bridge.route("GET", "/files/f1", {.status = 503, .body = "busy"});
  ASSERT_TRUE(nc::bridge_sync_history("a1").value_or(false));
  EXPECT_EQ(stored("a1"), (std::vector<std::string>{"agent:file"}));
  EXPECT_FALSE(has("a1.sync")) << "the next sync asks again";
  EXPECT_FALSE(nc::history_cache_get("a1"));
  EXPECT_NE(log_text().find("история: файл a.txt пропущен: HTTP 503 при скачивании a.txt"), std::string::npos);

  bridge.route("GET", "/files/f1", {.body = "hello", .content_type = "text/plain"});
  ASSERT_TRUE(nc::bridge_sync_history("a1").value_or(false));
  auto history = *novra::turns::load_history("a1");
  ASSERT_EQ(history.at(0).attachments.size(), 1u);
  EXPECT_EQ(novra::test::read_file(history[0].attachments[0].path), "hello");
  EXPECT_TRUE(has("a1.sync"));
  EXPECT_EQ(bridge.requests("GET", "/files/f1").at(0).header("authorization"), "Bearer tok");
}

// change_account runs inside the handler, so the answer arrives after the account has changed. The
// sync then fails with kAccountChangedText and writes neither history nor point, only a log line
// about the discarded late write.
TEST_F(HistorySyncTest, AccountChangeDuringTheReadWritesNothing) {
  bridge.handle("GET", kHistory, [this](const RecordedRequest&) {
    change_account();  // a sign-in to another person while the answer is on its way
    return FakeReply{.headers = {{"X-History-Seq", "2"}}, .body = json::array({entry("user", "q", "T1")}).dump()};
  });
  auto r = nc::bridge_sync_history("a1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), nb::kAccountChangedText);
  EXPECT_FALSE(has("a1.json"));
  EXPECT_FALSE(has("a1.sync"));
  EXPECT_NE(log_text().find("[chat] поздняя запись прежнего аккаунта в кэш чатов отброшена"), std::string::npos);
}

// Three identical failures produce one log line, and the two successes that follow produce one
// recovery line.
TEST_F(HistorySyncTest, FailuresAreLoggedOnceAndTheRecoveryOnce) {
  bridge.route("GET", kHistory, {.status = 500, .body = "boom"});
  for (int i = 0; i < 3; ++i) {
    auto r = nc::bridge_sync_history("a1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("история моста: ")) << r.error();
  }
  std::string log = log_text();
  auto first = log.find("сверка истории a1 не прошла: история моста: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("сверка истории a1 не прошла", first + 1), std::string::npos);

  bridge.route("GET", kHistory, {.body = "[]"});
  ASSERT_TRUE(nc::bridge_sync_history("a1"));
  ASSERT_TRUE(nc::bridge_sync_history("a1"));
  log = log_text();
  auto back = log.find("сверка истории a1 снова проходит");
  ASSERT_NE(back, std::string::npos);
  EXPECT_EQ(log.find("сверка истории a1 снова проходит", back + 1), std::string::npos);
}

// A body that is not JSON is an error. Valid JSON that is not an array counts as an empty history:
// the sync returns false and caches nothing.
TEST_F(HistorySyncTest, NonJsonAnswersAreErrors) {
  bridge.route("GET", kHistory, {.body = "<html>"});
  EXPECT_TRUE(nc::bridge_sync_history("a1").error().starts_with("история моста: не-JSON: "));
  bridge.route("GET", kHistory, {.body = R"({"items":[]})"});
  auto r = nc::bridge_sync_history("a1");
  ASSERT_TRUE(r) << "an answer that is not an array has no entries";
  EXPECT_FALSE(*r);
  EXPECT_FALSE(nc::history_cache_get("a1"));
}

}  // namespace
