// Telegram sync and sharing: the request the sync sends, the answers it hands
// back unchanged, the refusals worded for the user, the one refresh of a
// refused token, and the address the share text reaches the opener as.
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/registry.hpp"
#include "conv_env.hpp"
#include "conversations/telegram.hpp"
#include "platform/headless/headless_shell.hpp"

namespace cv = novra::conversations;
using json = nlohmann::json;
using novra::test::FakeReply;

namespace {

constexpr const char* kTelegram = "/api/agents/a1/telegram";

// Each test starts signed in with "tok", with a1 registered as a bridge agent that carries the
// same token.
class TelegramTest : public novra::test::ConversationEnv {
 protected:
  void SetUp() override {
    signed_in("tok");
    write_agents(json::array({bridge_agent("a1", "tok")}));
  }
};

// An answer below 400 is returned as parsed, unknown fields like "extra" included. The query lists
// excludeSession before topicId. An empty exclude value still appears as "excludeSession=", while
// an absent one is omitted. Non-ASCII text is escaped as its UTF-8 bytes, so "ё" becomes %D1%91.
// The sync sends no body and no device-token header.
TEST_F(TelegramTest, AnswerBelow400IsHandedBackUnchangedWithTheQueryInItsOrder) {
  const json answer = json::parse(R"({"sessionId":"S2","entries":[{"role":"assistant","text":"Привет","ts":"2024-05-01T10:00:00Z"}],"extra":[1,2]})");
  bridge.route("GET", kTelegram, {.body = answer.dump()});
  struct Case {
    std::optional<std::string> exclude, topic;
    std::string target;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, kTelegram},
      {"", std::nullopt, std::string(kTelegram) + "?excludeSession="},
      {"S 1/ё", "t&1", std::string(kTelegram) + "?excludeSession=S%201%2F%D1%91&topicId=t%261"},
      {std::nullopt, "t9", std::string(kTelegram) + "?topicId=t9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    bridge.clear_requests();
    auto r = cv::sync_telegram("a1", c.exclude, c.topic);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, answer);
    auto seen = bridge.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
    EXPECT_TRUE(seen[0].header("x-device-token").empty());
    EXPECT_TRUE(seen[0].body.empty());
  }
}

// A 404 whose JSON "error" is a string yields that string, even when it is empty. Any other 404
// (empty, HTML, a different key, or a non-string error) yields the fixed "no Telegram
// conversation" text. Other statuses give "Telegram-синк: HTTP <status>" and ignore the body.
TEST_F(TelegramTest, FailuresAreWordedForTheUser) {
  struct Case {
    FakeReply reply;
    std::string expected;
  };
  const Case cases[] = {
      {{.status = 404, .body = R"({"error":"Telegram не привязан"})"}, "Telegram не привязан"},
      {{.status = 404, .body = R"({"error":""})"}, ""},
      {{.status = 404, .body = ""}, "У агента пока нет разговора в Telegram"},
      {{.status = 404, .body = "<html>nope</html>"}, "У агента пока нет разговора в Telegram"},
      {{.status = 404, .body = R"({"message":"x"})"}, "У агента пока нет разговора в Telegram"},
      {{.status = 404, .body = R"({"error":7})"}, "У агента пока нет разговора в Telegram"},
      {{.status = 500, .body = R"({"error":"boom"})"}, "Telegram-синк: HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    bridge.route("GET", kTelegram, c.reply);
    auto r = cv::sync_telegram("a1", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  // A 200 whose body does not parse fails with the non-JSON prefix, followed by what could not be
  // read.
  bridge.route("GET", kTelegram, {.body = "not json"});
  auto bad = cv::sync_telegram("a1", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Telegram-синк: не-JSON ответ: ")) << bad.error();
}

// These agents are refused before any request is sent: an unknown id, a local agent, an http agent
// without a URL, and one whose URL ends in /stream rather than the /send form the sync expects.
TEST_F(TelegramTest, AgentsThatCannotSyncAreRefusedWithoutARequest) {
  write_agents(json::array({novra::test::agent_entry("loc", "local", std::nullopt, std::nullopt),
                            novra::test::agent_entry("nourl", "http", std::nullopt, "tok"),
                            novra::test::http_agent_entry("stream", url("/api/agents/stream/stream"), "tok")}));
  const std::pair<std::string, std::string> cases[] = {
      {"ghost", "Агент 'ghost' не найден"},
      {"loc", "Синхронизация с Telegram доступна только для агентов моста"},
      {"nourl", "У агента не задан адрес моста"},
      {"stream", "Нестандартный адрес агента"},
  };
  for (const auto& [id, text] : cases) {
    auto r = cv::sync_telegram(id, std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_TRUE(bridge.requests().empty());
}

// A refused token triggers one refresh and one repeat of the request. The handler refuses anything
// not carrying tok2, so success proves the refreshed token was used.
TEST_F(TelegramTest, ARefusedTokenIsRefreshedOnceAndTheRequestRepeatedOnce) {
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"tok2","refreshToken":"r2"})"});
  // Refused with the old token, answered with the new one.
  bridge.handle("GET", kTelegram, [](const novra::test::RecordedRequest& r) {
    if (r.header("authorization") == "Bearer tok2") return FakeReply{.body = R"({"entries":[]})"};
    return FakeReply{.status = 401, .body = "{}"};
  });
  auto ok = cv::sync_telegram("a1", std::nullopt, std::nullopt);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, json({{"entries", json::array()}}));
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(bridge.count("GET", kTelegram), 2u);

  // Refused again after the refresh: that is the answer, nothing more is asked.
  bridge.clear_requests();
  // The agent and session are reset to the old token so this part again starts from a token that
  // will be refused.
  write_agents(json::array({bridge_agent("a1", "tok")}));
  write_session(session_on(bridge.base_url(), "tok"));
  // A 403 also triggers the refresh and the single repeat, but a second refusal becomes the HTTP
  // 403 text. There is no further refresh.
  bridge.route("GET", kTelegram, {.status = 403, .body = R"({"error":"нет доступа"})"});
  auto refused = cv::sync_telegram("a1", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Telegram-синк: HTTP 403");
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(bridge.count("GET", kTelegram), 2u);

  // Without a token nothing is refreshed and no header is sent.
  bridge.clear_requests();
  // With an empty agent token, no authorization header is sent and a refusal is not followed by a
  // refresh.
  write_agents(json::array({bridge_agent("a1", "")}));
  auto bare = cv::sync_telegram("a1", std::nullopt, std::nullopt);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 0u);
  ASSERT_EQ(bridge.count("GET", kTelegram), 1u);
  EXPECT_EQ(bridge.requests("GET", kTelegram)[0].header("authorization"), "");
}

TEST_F(TelegramTest, ANoAnswerIsATransportText) {
  // Nothing listens on port 1 of the loopback address, so the request gets no answer and fails
  // with a transport error under the sync prefix.
  write_agents(json::array({novra::test::http_agent_entry("a1", "http://127.0.0.1:1/api/agents/a1/send", "tok")}));
  auto r = cv::sync_telegram("a1", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Telegram-синк: ")) << r.error();
}

TEST(TelegramShare, TextIsPercentEncodedIntoOneAddressForTheOpener) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b/ё", "tg://msg_url?url=&text=a%20b%2F%D1%91"},
      {"A-z_0.9~", "tg://msg_url?url=&text=A-z_0.9~"},
      {"x&y=1;rm -rf $HOME`id`\n", "tg://msg_url?url=&text=x%26y%3D1%3Brm%20-rf%20%24HOME%60id%60%0A"},
      {"", "tg://msg_url?url=&text="},
  };
  novra::platform::HeadlessShell shell;
  for (const auto& [text, address] : cases) {
    EXPECT_EQ(cv::telegram_share_url(text), address);
    ASSERT_TRUE(cv::open_telegram_share(shell, text));
    EXPECT_EQ(shell.opened().back(), address);
  }
}

TEST(TelegramShare, AnOpenerFailureIsNamed) {
  // An opener whose open_external always fails; the share call must return that failure prefixed
  // with its own name.
  struct Refusing : novra::platform::HeadlessShell {
    novra::Status open_external(std::string_view) override { return novra::fail("нет обработчика tg:"); }
  } shell;
  auto r = cv::open_telegram_share(shell, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open_telegram_share: нет обработчика tg:");
}

}  // namespace

namespace {

// A record sent back by the window never turns a bridge agent into one this
// computer would start: the connector of an "http" agent stays.
class BridgeAgentKindTest : public novra::test::ConversationEnv {};

// add_agent with an id that is already registered keeps the stored connector and takes every other
// field from the record. The list stays at one entry, so the record replaces the old one rather
// than being appended.
TEST_F(BridgeAgentKindTest, ABridgeAgentKeepsItsConnectorWhenTheWindowSendsAnotherKind) {
  write_agents(json::array({bridge_agent("a1", "tok")}));
  auto before = novra::agents::list_agents();
  ASSERT_TRUE(before);
  struct Case {
    std::string kind;
    std::optional<std::string> host;
  };
  const Case cases[] = {{"local", std::nullopt}, {"ssh", "example.org"}, {"mock", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    novra::model::Agent sent = before->front();
    sent.name = "Ольга";
    sent.model = "opus";
    // The connector is reset first so nothing from the bridge connector rides along; only the
    // kind, host and folder sent here differ.
    sent.connector = {};
    sent.connector.kind = c.kind;
    sent.connector.host = c.host;
    sent.connector.configDir = std::string("/tmp/x");
    auto list = novra::agents::add_agent(sent);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().connector, before->front().connector);
    EXPECT_EQ(list->front().model, "opus") << "the rest of the record is taken";
  }
  // A new agent of another kind is added as sent (a new local agent has
  // its folder).
  novra::model::Agent fresh;
  fresh.id = "eva";
  fresh.name = "Ева";
  fresh.connector.kind = "local";
  fresh.connector.configDir = (home.path() / "eva").string();
  std::filesystem::create_directories(*fresh.connector.configDir);
  auto list = novra::agents::add_agent(fresh);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->back().connector.kind, "local");
}

}  // namespace
