// Where a bridge agent is addressed, and the lowest layer of authorised
// bridge requests (answers of every status, bodies that cannot be used,
// the device token, connections that fail).

#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/agent_base.hpp"
#include "bridge/bridge_requests.hpp"
#include "conversations/reactions.hpp"
#include "conversations/read_marks.hpp"
#include "conv_env.hpp"

namespace cv = novra::conversations;
namespace nb = novra::bridge;
using json = nlohmann::json;
using novra::test::agent_entry;

namespace {

// The fake bridge, the home folder and the session and agents file writers all come from
// ConversationEnv.
class AgentBaseTest : public novra::test::ConversationEnv {};

// The agent's URL must end in exactly /send. The base is the URL with that suffix cut off, and the
// origin is its scheme, host and port. A trailing slash, a different case or surrounding blanks
// are refused. A path with no host has no origin, a missing URL has its own error, and the kind
// must be exactly http.
TEST_F(AgentBaseTest, BaseAndOriginFromTheSendEndpoint) {
  struct Case {
    std::string kind;
    std::optional<std::string> url;
    std::string base_or_error;
    std::string origin;
  };
  const Case cases[] = {
      {"http", "https://b.example:8443/api/agents/a1/send", "https://b.example:8443/api/agents/a1",
       "https://b.example:8443"},
      {"http", "https://b.example/send", "https://b.example", "https://b.example"},
      {"http", "https://b.example/api/agents/a1/send/", "Неподдерживаемый формат url агента", ""},
      {"http", "https://b.example/api/agents/a1/SEND", "Неподдерживаемый формат url агента", ""},
      {"http", " https://b.example/api/agents/a1/send ", "Неподдерживаемый формат url агента", ""},
      {"http", "/send", "Не удалось определить origin", ""},
      {"http", std::nullopt, "У агента нет url коннектора", ""},
      {"HTTP", "https://b.example/api/agents/a1/send", "Темы доступны только для агентов моста", ""},
      {"ssh", "https://b.example/api/agents/a1/send", "Темы доступны только для агентов моста", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.url.value_or("<none>"));
    // Each row rewrites agents.json with a single agent a1, so no row sees another row's entry.
    write_agents(json::array({agent_entry("a1", c.kind, c.url, std::nullopt)}));
    auto base = nb::bridge_agent_base("a1");
    // An empty expected origin marks an error row; base_or_error then holds the expected message.
    if (c.origin.empty()) {
      ASSERT_FALSE(base);
      EXPECT_EQ(base.error(), c.base_or_error);
    } else {
      ASSERT_TRUE(base) << base.error();
      EXPECT_EQ(base->base, c.base_or_error);
      EXPECT_EQ(base->origin, c.origin);
    }
  }
}

// Ids are compared case-sensitively and the first exact match wins: A1 is skipped and the second
// a1 is ignored.
TEST_F(AgentBaseTest, FirstAgentWithTheExactIdCounts) {
  write_agents(json::array({agent_entry("A1", "http", "https://x/upper/send", std::nullopt),
                            agent_entry("a1", "http", "https://x/first/send", std::nullopt),
                            agent_entry("a1", "http", "https://x/second/send", std::nullopt)}));
  auto base = nb::bridge_agent_base("a1");
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(base->base, "https://x/first");
  auto missing = nb::bridge_agent_base("a2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Агент 'a2' не найден");
}

// An id shaped zura~hire~agent, with both parts non-empty and a lower-case prefix, goes to the
// base set by zura_on. Everything after the second tilde becomes the agent id, so zura~h1~x1~y
// gives x1~y. Every other shape stays on the bridge and keeps the whole id.
TEST_F(AgentBaseTest, ServiceBaseOfHiredAndBridgeAgents) {
  zura_on("https://zura.example/api");
  signed_in();
  struct Case {
    std::string id, base, agent;
  };
  const std::string b = bridge.base_url();
  const Case cases[] = {
      {"zura~h1~x1", "https://zura.example/api", "x1"},
      {"zura~h1~x1~y", "https://zura.example/api", "x1~y"},
      {"zura~~x1", b, "zura~~x1"},
      {"zura~h1~", b, "zura~h1~"},
      {"zura~h1", b, "zura~h1"},
      {"ZURA~h1~x1", b, "ZURA~h1~x1"},
      {"plain", b, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto s = nb::agent_service_base(c.id);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->base, c.base);
    EXPECT_EQ(s->agent_id, c.agent);
  }
}

// Without session.json the session error is reported. With a session that has a bridge URL but no
// token, the missing-token error comes instead.
TEST_F(AgentBaseTest, ServiceBaseWithoutASessionIsTheSessionError) {
  auto s = nb::agent_service_base("a1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Сессия не найдена — выполните вход");
  write_session({{"bridgeUrl", bridge.base_url()}});
  EXPECT_EQ(nb::agent_service_base("a1").error(), "В session.json нет sessionToken");
}

// Every status reaches the caller as data and never becomes an error. The body is the parsed JSON
// when parsing succeeds. It becomes an empty object for HTML, for invalid UTF-8 and for the
// oversize string.
TEST_F(AgentBaseTest, AnswersOfEveryStatusReachTheCallerAndUnusableBodiesBecomeEmpty) {
  signed_in();
  struct Case {
    int status;
    std::string body;
    json expected_body;
  };
  // A JSON string of 11 MiB, valid in itself, so only its size can make the body unusable.
  std::string big = "\"" + std::string(11 * 1024 * 1024, 'x') + "\"";
  const Case cases[] = {
      {200, R"({"items":[1]})", json{{"items", {1}}}},
      {404, R"({"error":"нет такого"})", json{{"error", "нет такого"}}},
      {500, "<html>oops</html>", json::object()},
      {200, std::string("\"\xff\xfe\""), json::object()},
      {200, big, json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    bridge.route("GET", "/api/agents/a1/history", {.status = c.status, .body = c.body});
    auto r = cv::bridge_raw_history("a1", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], c.status);
    EXPECT_EQ((*r)["body"], c.expected_body);
  }
  // The conversion itself keeps the status of an oversize body.
  novra::http::Response huge{.status = 207, .body = std::string(nb::kMaxAnswerBody + 1, 'a')};
  auto answer = nb::bridge_answer_of(huge);
  EXPECT_EQ(answer.status, 207);
  EXPECT_TRUE(answer.body.empty());
  // A body of exactly kMaxAnswerBody bytes is kept, so the limit is inclusive; one byte more
  // empties the body while keeping the status.
  novra::http::Response limit{.status = 200, .body = std::string(nb::kMaxAnswerBody, 'a')};
  EXPECT_EQ(nb::bridge_answer_of(limit).body.size(), nb::kMaxAnswerBody);
}

// The device token header is sent whenever the device id can be obtained. When the id can neither
// be read nor created, the request still goes out, with only the authorization header.
TEST_F(AgentBaseTest, DeviceTokenIsLeftOutWhenTheDeviceIdCannotBeRead) {
  signed_in();
  write_agents(json::array({bridge_agent("a1")}));
  bridge.route("POST", "/api/agents/a1/read", {.status = 204, .body = ""});
  ASSERT_TRUE(cv::bridge_mark_read("a1", std::nullopt, 1));
  EXPECT_FALSE(bridge.requests("POST", "/api/agents/a1/read").at(0).header("x-device-token").empty());

  // A folder where the id file should be: the id cannot be read or made.
  std::filesystem::remove(home.data_dir() / "device_id");
  std::filesystem::create_directories(home.data_dir() / "device_id" / "x");
  bridge.clear_requests();
  auto r = cv::bridge_mark_read("a1", std::nullopt, 2);
  ASSERT_TRUE(r) << r.error();
  auto seen = bridge.requests("POST", "/api/agents/a1/read").at(0);
  EXPECT_TRUE(seen.header("x-device-token").empty());
  EXPECT_EQ(seen.header("authorization"), "Bearer s1");
}

TEST_F(AgentBaseTest, EmptySessionTokenStillSendsTheAuthorizationHeader) {
  bridge.route("GET", "/p", {.body = "{}"});
  // With an empty session token, an empty device token and no body, the request still carries
  // authorization but no device token or content-type header.
  auto outcome = nb::bridge_request_with_device("GET", url("/p"), std::nullopt, "", "");
  ASSERT_TRUE(outcome);
  auto seen = bridge.requests("GET", "/p").at(0);
  // The blank after the word is white space at the end of the header line,
  // which the server drops.
  EXPECT_EQ(seen.headers.count("authorization"), 1u);
  EXPECT_EQ(seen.header("authorization"), "Bearer");
  EXPECT_EQ(seen.headers.count("x-device-token"), 0u);
  EXPECT_EQ(seen.headers.count("content-type"), 0u);
  EXPECT_TRUE(seen.body.empty());
}

TEST_F(AgentBaseTest, RefusedAndBrokenConnectionsGiveTheirTexts) {
  novra::test::FakeBridge gone;
  std::string base = gone.base_url();
  // The fake's URL is taken before it stops, so the address is well formed but nothing answers
  // there.
  gone.stop();
  write_session(session_on(base, "s1"));
  auto refused = cv::bridge_raw_history("a1", std::nullopt);
  ASSERT_FALSE(refused);
  // Only the prefix is checked: it carries the full target URL, and the transport may add more
  // text after it.
  EXPECT_EQ(refused.error().rfind("Не удалось подключиться к " + base + "/api/agents/a1/history: узел недоступен — связи нет (connection failed)", 0), 0u)
      << refused.error();

  signed_in();
  // Here the connection itself succeeds but the answer is broken off, which must surface as the
  // bridge-connection error rather than as an empty body.
  bridge.route("GET", "/api/agents/a1/history", {.body = R"({"a":1})", .truncate_missing = 100});
  auto cut = cv::bridge_raw_history("a1", std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().rfind("Не удалось соединиться с мостом: ", 0), 0u) << cut.error();
}

}  // namespace
