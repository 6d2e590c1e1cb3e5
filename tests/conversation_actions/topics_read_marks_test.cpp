// Topics of a bridge agent, read marks and unread counts: the requests that
// leave, the answers handed back, and the refusals worded for the user.
#include <gtest/gtest.h>

#include "bridge/account_generation.hpp"
#include "conv_env.hpp"
#include "bridge/guarded_calls.hpp"
#include "conversations/read_marks.hpp"
#include "conversations/topics.hpp"

namespace cv = novra::conversations;
using json = nlohmann::json;
using novra::test::FakeReply;

namespace {

// Each test starts signed in, with a1 registered as a bridge agent.
class TopicsTest : public novra::test::ConversationEnv {
 protected:
  void SetUp() override {
    signed_in();
    write_agents(json::array({bridge_agent("a1")}));
  }
};

// When the answer holds a "topics" array, only that array is returned and siblings like "more" are
// dropped. A null or object "topics", or a top-level array, is returned whole. An empty body
// becomes {"ok":true}.
TEST_F(TopicsTest, ListGivesTheTopicsArrayOnlyWhenThereIsOne) {
  struct Case {
    std::string answer;
    json expected;
  };
  const Case cases[] = {
      {R"({"topics":[{"id":"t1"}],"more":true})", json::parse(R"([{"id":"t1"}])")},
      {R"({"topics":[]})", json::array()},
      {R"({"topics":null})", json::parse(R"({"topics":null})")},
      {R"({"topics":{"id":"t1"}})", json::parse(R"({"topics":{"id":"t1"}})")},
      {R"([{"id":"t2"}])", json::parse(R"([{"id":"t2"}])")},
      {"", json{{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    bridge.route("GET", "/api/agents/a1/topics", {.body = c.answer});
    auto r = cv::bridge_list_topics("a1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

// Titles go out verbatim, empty or padded with spaces. Archiving is a DELETE with no body, whose
// empty 204 becomes {"ok":true}. None of these carries the device token, unlike the read marks
// below.
TEST_F(TopicsTest, CreateRenameArchiveSendTheirRequestsWithoutTheDeviceToken) {
  bridge.route("POST", "/api/agents/a1/topics", {.body = R"({"id":"t9","title":""})"});
  bridge.route("PATCH", "/api/agents/a1/topics/t9", {.body = R"({"id":"t9","title":" Новая "})"});
  bridge.route("DELETE", "/api/agents/a1/topics/t9", {.status = 204, .body = ""});

  auto created = cv::bridge_create_topic("a1", "");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["id"], "t9");
  auto renamed = cv::bridge_rename_topic("a1", "t9", " Новая ");
  ASSERT_TRUE(renamed) << renamed.error();
  auto archived = cv::bridge_archive_topic("a1", "t9");
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(*archived, json({{"ok", true}}));

  auto seen = bridge.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"title":""})");
  EXPECT_EQ(seen[1].body, R"({"title":" Новая "})");
  EXPECT_TRUE(seen[2].body.empty());
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("authorization"), "Bearer s1");
    EXPECT_TRUE(r.header("x-device-token").empty()) << r.method;
  }
}

// A topic id is escaped into one path segment. "/" and "?" cannot add segments or start a query,
// which stays empty. ".." becomes "%2E%2E", and "#" is escaped so it cannot start a fragment. Only
// the outgoing request matters, so the result is discarded.
TEST_F(TopicsTest, TopicIdStaysOneSegmentOfThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"../../x?y", "/api/agents/a1/topics/..%2F..%2Fx%3Fy"},
      {"..", "/api/agents/a1/topics/%2E%2E"},
      {"t#1", "/api/agents/a1/topics/t%231"},
  };
  for (const auto& [topic, target] : cases) {
    SCOPED_TRACE(topic);
    bridge.clear_requests();
    (void)cv::bridge_archive_topic("a1", topic);
    auto seen = bridge.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, target);
    EXPECT_TRUE(seen[0].query.empty());
  }
}

// A 403 with no body gives the fixed "unavailable" text, and a JSON "error" is used when present.
// A 451 becomes "CONSENT_REQUIRED:" followed by the raw body. A 500 includes its status and raw
// body. A 200 that is not JSON fails with the non-JSON prefix.
TEST_F(TopicsTest, RefusalsBecomeTexts) {
  struct Case {
    int status;
    std::string body, error;
  };
  const Case cases[] = {
      {403, "", "Недоступно для этого подключения"},
      {403, R"({"error":"только владелец"})", "только владелец"},
      {451, R"({"doc":"pdn"})", R"(CONSENT_REQUIRED:{"doc":"pdn"})"},
      {404, R"({"error":"Тема не найдена"})", "Тема не найдена"},
      {500, "сломалось", "Мост вернул ошибку (HTTP 500): сломалось"},
      {200, "<html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    bridge.route("PATCH", "/api/agents/a1/topics/t1", {.status = c.status, .body = c.body});
    auto r = cv::bridge_rename_topic("a1", "t1", "x");
    ASSERT_FALSE(r);
    if (c.error.empty()) EXPECT_EQ(r.error().rfind("Мост вернул не-JSON: ", 0), 0u) << r.error();
    else EXPECT_EQ(r.error(), c.error);
  }
}

// A local agent and an unknown id are refused before any request.
TEST_F(TopicsTest, UnusableAgentsSendNothing) {
  write_agents(json::array({novra::test::agent_entry("loc", "local", std::nullopt, std::nullopt)}));
  EXPECT_EQ(cv::bridge_list_topics("loc").error(), "Темы доступны только для агентов моста");
  EXPECT_EQ(cv::bridge_list_topics("nobody").error(), "Агент 'nobody' не найден");
  EXPECT_TRUE(bridge.requests().empty());
}

// A hired agent's call sets a route and clears it afterwards. The token it sends is the route's,
// not the agent's "t". An id missing from the list still sets the route, and still clears it, so
// no route stays open after the refusal.
TEST_F(TopicsTest, HiredAgentsUseTheRouteTokenAndAlwaysClearTheRoute) {
  novra::test::FakeBridge zura;
  zura_on(zura.base_url());
  write_agents(json::array({bridge_agent("a1"),
                            novra::test::http_agent_entry("zura~h1~x1", zura.base_url() + "/api/agents/x1/send", "t")}));
  zura.route("GET", "/api/agents/x1/topics", {.body = R"({"topics":[{"id":"z"}]})"});
  auto r = cv::bridge_list_topics("zura~h1~x1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0]["id"], "z");
  EXPECT_EQ(zura.requests().at(0).header("authorization"), "Bearer hire-token");
  EXPECT_EQ(routes_set, 1);
  EXPECT_EQ(routes_cleared, 1);

  // A hire no longer in the list: refused, and the route is still cleared.
  auto gone = cv::bridge_archive_topic("zura~h2~x2", "t");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Агент 'zura~h2~x2' не найден");
  EXPECT_EQ(routes_set, 2);
  EXPECT_EQ(routes_cleared, 2);
  EXPECT_FALSE(route_open);
  EXPECT_TRUE(bridge.requests().empty());
}

TEST_F(TopicsTest, ExpiredSessionIsRefreshedOnceAndTheRequestRepeated) {
  // The scripted replies come in order: a 401, then success. The call refreshes once and repeats
  // the request with the new session token s2.
  bridge.script("GET", "/api/agents/a1/topics",
                {FakeReply{.status = 401, .body = R"({"error":"expired"})"}, FakeReply{.body = R"({"topics":[]})"}});
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"s2","refreshToken":"r2"})"});
  auto r = cv::bridge_list_topics("a1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::array());
  auto seen = bridge.requests("GET", "/api/agents/a1/topics");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("authorization"), "Bearer s2");
}

class ReadMarksTest : public TopicsTest {};

// "seq" is sent whenever it is given, even 0 or negative, and "topicId" only when it is non-empty.
// 9007199254740993 (2^53 + 1) must survive exactly, which a double could not hold. An empty 200
// reply becomes {"ok":true}.
TEST_F(ReadMarksTest, ReadMarkBodies) {
  struct Case {
    std::optional<std::int64_t> seq;
    std::optional<std::string> topic;
    std::string body;
  };
  const Case cases[] = {
      {0, std::nullopt, R"({"seq":0})"},
      {-5, "", R"({"seq":-5})"},
      {std::nullopt, "", "{}"},
      {std::nullopt, std::nullopt, "{}"},
      {std::nullopt, "t 1", R"({"topicId":"t 1"})"},
      {9007199254740993, "t1", R"({"seq":9007199254740993,"topicId":"t1"})"},
  };
  bridge.route("POST", "/api/agents/a1/read", {.status = 200, .body = ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    bridge.clear_requests();
    auto r = cv::bridge_mark_read("a1", c.topic, c.seq);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json({{"ok", true}}));
    auto seen = bridge.requests("POST", "/api/agents/a1/read").at(0);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_FALSE(seen.header("x-device-token").empty());
  }
}

TEST_F(ReadMarksTest, UnreadAndReadAllOnTheSignedInBridge) {
  // The trailing "//" on the session URL is dropped, so the target is exactly "/api/unread".
  write_session(session_on(bridge.base_url() + "//", "s1"));
  bridge.route("GET", "/api/unread", {.body = R"({"a1":{"":3}})"});
  bridge.route("POST", "/api/read-all", {.status = 204, .body = ""});
  auto unread = cv::bridge_unread();
  ASSERT_TRUE(unread) << unread.error();
  EXPECT_EQ((*unread)["a1"][""], 3);
  auto all = cv::bridge_read_all();
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, json({{"ok", true}}));

  // Unread counts are a bodiless GET without the device token. Read-all is a POST with an empty
  // JSON object and the device token.
  auto u = bridge.requests("GET", "/api/unread").at(0);
  EXPECT_EQ(u.target, "/api/unread");
  EXPECT_TRUE(u.body.empty());
  EXPECT_TRUE(u.header("x-device-token").empty());
  auto a = bridge.requests("POST", "/api/read-all").at(0);
  EXPECT_EQ(a.body, "{}");
  EXPECT_FALSE(a.header("x-device-token").empty());
}

// With no session file, the sign-in text is returned. A session with a token but no bridgeUrl
// fails on the missing URL. Neither sends a request.
TEST_F(ReadMarksTest, SessionCallsWithoutASession) {
  std::filesystem::remove(home.data_dir() / "session.json");
  EXPECT_EQ(cv::bridge_unread().error(), "Сессия не найдена — выполните вход");
  write_session({{"sessionToken", "s1"}});
  EXPECT_EQ(cv::bridge_read_all().error(), "В session.json нет bridgeUrl");
  EXPECT_TRUE(bridge.requests().empty());
}

// The scope is opened before the account generation is advanced under its lock. Its snapshot is
// therefore stale, and session_for_operation refuses it.
TEST_F(ReadMarksTest, SessionCallOfAStaleSnapshotSendsNothing) {
  // An operation whose account changed before it reached the bridge.
  novra::bridge::OperationScope outer;
  {
    std::unique_lock lock(novra::bridge::account_generations_lock());
    novra::bridge::advance_account_generation_locked();
  }
  auto session = novra::bridge::session_for_operation();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Аккаунт сменился, пока шла операция: её запись в переписку отброшена");
  // A command begun after the change is not affected.
  bridge.route("GET", "/api/unread", {.body = "{}"});
  // Although the outer scope is still alive, a new call is not refused, so it does not inherit the
  // stale snapshot.
  EXPECT_TRUE(cv::bridge_unread());
}

}  // namespace
