// POST /api/agents/{id}/send: a phone's message runs as a one-shot turn
// (the fake claude, the demo agent, an agent server on loopback), both
// messages land in the history, and paired phones are pushed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "bridge/account_generation.hpp"
#include "phone_fixture.hpp"
#include "support/fake_bridge.hpp"
#include "turns/history.hpp"
#include "turns/local_connector.hpp"
#include "turns/sent_cache.hpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;

// `gate`: the answer waits until a file of that name appears in the
// agent's folder.
json claude_answer(const std::string& text, int sleep_ms = 0, const std::string& gate = "") {
  json steps = json::array();
  if (sleep_ms) steps.push_back({{"sleep_ms", sleep_ms}});
  if (!gate.empty()) steps.push_back({{"wait_file", gate}});
  json result = {{"type", "result"}, {"is_error", false}, {"session_id", "S1"}, {"result", text}};
  steps.push_back({{"line", result.dump()}});
  return {{"steps", steps}, {"exit_code", 0}};
}

// Puts NOVRA_TEST_BIN_DIR ahead of the rest of PATH, so a program of that name there is found
// before any installed one. It then clears the scenario variables, the sent cache and the retry
// pause, pairs one phone, and points pushes at a FakeBridge that answers 200. Every test starts
// from that state, and the destructor puts PATH and the pause back.
class PhoneSend : public PhoneServerTest {
 protected:
  PhoneSend() {
    // getenv returns null when PATH is unset; an empty string is kept then, and the destructor
    // writes that back.
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (std::string(NOVRA_TEST_BIN_DIR) + ":" + old_path_).c_str(), 1);
    ::unsetenv("FAKE_CLAUDE_SCENARIO");
    ::unsetenv("FAKE_CLAUDE_RECORD");
    // A clientMsgId remembered from an earlier test would make a send answer its stored reply
    // without running the agent, as APhonesRetryIsStoredOnceAndPushedOnce shows, so the cache
    // starts empty.
    turns::sent_cache_testing::clear();
    // A 1 ms pause keeps retried turns from slowing the tests; the destructor restores 3000 ms.
    turns::local_connector_testing::set_retry_pause(1ms);
    token_ = paired_token("phone");
    // Every push of these tests goes to the fake gateway's /push/direct;
    // PushFailuresAreLoggedAndNeverChangeTheAnswer later blanks this address to switch pushes off.
    set_config([&](model::Config& c) { c.pushGatewayUrl = gateway_.base_url() + "/push/direct"; });
    // This is the default answer; a test may replace it, as the 503 route in
    // PushFailuresAreLoggedAndNeverChangeTheAnswer does.
    gateway_.route("POST", "/push/direct", {.status = 200, .body = "{}"});
  }
  ~PhoneSend() override {
    turns::local_connector_testing::set_retry_pause(3000ms);
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  // Adds an agent record to agents.json; `extra` adds or replaces fields.
  void agent(const std::string& id, const std::string& name, const json& connector, const json& extra = {}) {
    // Every field but id, name and connector starts empty.
    json record = {{"id", id},     {"name", name},          {"role", ""},  {"model", ""},
                   {"status", ""}, {"avatarInitial", ""}, {"color", ""}, {"connector", connector}};
    // update overwrites keys of the same name and adds new ones, e.g. the apiKeyFile of the "api"
    // agent in AFailedTurnKeepsThePhonesMessageOnly.
    if (extra.is_object()) record.update(extra);
    // agents_ grows with each call and the whole array is rewritten, so mock_agent("m1") then
    // mock_agent("m2") leaves a file with both records.
    agents_.push_back(std::move(record));
    write_file(home.data_dir() / "agents.json", agents_.dump(2));
  }
  // The default name "Демо" is what the push body carries in
  // TheDemoAgentAnswersAndBothMessagesAreKept.
  void mock_agent(const std::string& id, const std::string& name = "Демо") { agent(id, name, {{"kind", "mock"}}); }
  fs::path local_agent(const std::string& id, const json& scenario) {
    // Each local agent gets a folder of its own under the private home; the gate files and
    // fake-claude-calls.jsonl that the tests wait on appear there.
    fs::path dir = home.path() / ("cfg-" + id);
    fs::create_directories(dir);
    write_file(dir / "scenario.json", scenario.dump());
    agent(id, "Агент " + id, {{"kind", "local"}, {"configDir", dir.string()}});
    return dir;
  }
  // All sends carry the token of the phone paired in the constructor.
  Reply send(const std::string& id, const json& body) { return post("/api/agents/" + id + "/send", body, token_); }
  std::vector<model::Message> history(const std::string& id) { return turns::load_history(id).value(); }
  // Waits until the gateway got `n` pushes (they are sent on a thread of their own).
  std::vector<RecordedRequest> pushes(std::size_t n) {
    // Blocks up to 10 s until n pushes have arrived, because pushes come from their own thread
    // after the HTTP answer.
    gateway_.wait_for("POST", "/push/direct", n, 10s);
    std::this_thread::sleep_for(100ms);  // a further, unwanted one would have arrived by now
    return gateway_.requests("POST", "/push/direct");
  }

  // The plain token of the phone paired in the constructor; the store keeps only its hash.
  std::string token_;
  FakeBridge gateway_;
  json agents_ = json::array();
  // PATH as it was before the constructor changed it.
  std::string old_path_;
};

// The text is kept and echoed untrimmed, while clientMsgId " c-1 " is trimmed to "c-1" and the
// unknown "other" field is ignored. The reply's ts becomes the agent message's ts.
TEST_F(PhoneSend, TheDemoAgentAnswersAndBothMessagesAreKept) {
  mock_agent("m1");
  // Without a registered push token no push is sent at all, so one is registered before the send.
  ASSERT_TRUE(phone::register_push_token(phone::authenticate_device(token_).deviceId, "apns-1"));
  Reply r = send("m1", {{"text", "  привет  "}, {"clientMsgId", " c-1 "}, {"other", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  json v = r.value();
  const std::string reply = "Демо-ответ: получил \"  привет  \". (Подключите реального агента через кнопку «Подключить агента».)";
  // The whole body is compared as a string to pin the key order and rule out extra keys; only ts
  // is taken from the reply, since it depends on the clock.
  EXPECT_EQ(r.body, R"({"attachments":[],"reply":)" + json(reply).dump() + R"(,"ts":")" + v["ts"].get<std::string>() + "\"}");
  // An hour and minute in 24-hour form, e.g. "09:41".
  EXPECT_TRUE(std::regex_match(v["ts"].get<std::string>(), std::regex("[0-2][0-9]:[0-5][0-9]")));
  auto h = history("m1");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].role, "user");
  EXPECT_EQ(h[0].text, "  привет  ");
  EXPECT_EQ(h[0].mid, "c-1");
  EXPECT_TRUE(std::regex_match(h[0].ts, std::regex("[0-2][0-9]:[0-5][0-9]")));
  EXPECT_EQ(h[1].role, "agent");
  EXPECT_EQ(h[1].text, reply);
  EXPECT_EQ(h[1].ts, v["ts"]);
  auto sent = pushes(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"agent":"Демо","tokens":["apns-1"]})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // An empty value means the gateway request carried no Authorization header.
  EXPECT_EQ(sent[0].header("authorization"), "");
}

// The gate "go" holds the first turn inside the agent until the test writes that file, so the
// second send with the same clientMsgId arrives while the first is still running.
TEST_F(PhoneSend, APhonesRetryIsStoredOnceAndPushedOnce) {
  auto dir = local_agent("d", claude_answer("ответ", 0, "go"));
  ASSERT_TRUE(phone::register_push_token(phone::authenticate_device(token_).deviceId, "apns-1"));
  json body = {{"text", "сделай"}, {"clientMsgId", "mid-1"}};
  std::optional<Reply> first;
  // The first send runs on its own thread because it cannot finish before the gate file is
  // written.
  std::thread t([&] { first = send("d", body); });
  // The second arrives while the first turn runs: it answers only after.
  wait_until([&] { return fs::exists(dir / "fake-claude-calls.jsonl"); });
  // This call is synchronous and the gate is opened only after it returns, so its 502 must come
  // while the first turn is still held.
  Reply during = send("d", body);
  write_file(dir / "go", "");
  t.join();
  EXPECT_EQ(during.status, 502);
  EXPECT_EQ(during.error(), "Это сообщение уже выполняется — дождитесь ответа. Повторная отправка агента заново не запускает.");
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(first->value()["reply"], "ответ");
  // After the answer: the remembered reply again, without running the agent.
  Reply after = send("d", body);
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.value()["reply"], "ответ");
  auto h = history("d");
  // Three sends with one clientMsgId leave just the user message and one answer.
  ASSERT_EQ(h.size(), 2u) << turns::load_history("d").has_value();
  EXPECT_EQ(h[0].mid, "mid-1");
  EXPECT_EQ(h[1].text, "ответ");
  // One push despite three sends of the same message.
  EXPECT_EQ(pushes(1).size(), 1u);
  // A different message id is a new message.
  ASSERT_EQ(send("d", {{"text", "ещё"}, {"clientMsgId", "mid-2"}}).status, 200);
  EXPECT_EQ(history("d").size(), 4u);
}

// A raw socket is used so the test can close it in the middle of the turn; a libcurl call would
// wait for the answer.
TEST_F(PhoneSend, APhoneThatHangsUpDoesNotStopTheTurn) {
  auto dir = local_agent("d", claude_answer("готово", 400));
  ASSERT_TRUE(phone::register_push_token(phone::authenticate_device(token_).deviceId, "apns-1"));
  std::string body = R"({"text":"долгая задача"})";
  {
    RawConnection c(port_);
    ASSERT_TRUE(c.send("POST /api/agents/d/send HTTP/1.1\r\n" + host_header() + "Authorization: Bearer " + token_ +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    // Waits until the agent has started before the scope ends; the RawConnection destructor then
    // closes the socket while the 400 ms answer is still pending.
    wait_until([&] { return fs::exists(dir / "fake-claude-calls.jsonl"); });
  }  // the phone goes away while the agent works
  // The push and both history entries still come after the phone has gone.
  EXPECT_EQ(pushes(1).size(), 1u);
  auto h = history("d");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].text, "готово");
}

// The body "{broken" is not valid JSON, yet the answers are the 403 settings errors, so the
// settings are checked before the body is parsed.
TEST_F(PhoneSend, TheMobileSettingsComeBeforeTheBody) {
  mock_agent("m1");
  mock_agent("m2");
  set_config([](model::Config& c) { c.mobileSendEnabled = false; });
  Reply off = call("POST", "/api/agents/m1/send", "{broken", token_);
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.error(), "Отправка с мобильного отключена в настройках");
  set_config([](model::Config& c) {
    c.mobileSendEnabled = true;
    c.allowedMobileAgents = {"m2"};
  });
  Reply refused = call("POST", "/api/agents/m1/send", "{broken", token_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "Этому агенту запрещена мобильная отправка");
  // The agent id is compared with case intact: "M2" is not the allowed "m2" and gets 403.
  EXPECT_EQ(call("POST", "/api/agents/M2/send", R"({"text":"x"})", token_).status, 403);
  EXPECT_EQ(send("m2", {{"text", "x"}}).status, 200);
  // Sends refused by the settings store nothing.
  EXPECT_TRUE(history("m1").empty());
  // Reading is never restricted.
  EXPECT_EQ(get("/api/agents/m1/history", token_).status, 200);
}

TEST_F(PhoneSend, AFailedTurnKeepsThePhonesMessageOnly) {
  // The local agent writes "boom" to stderr and exits with 3, so the turn fails after the user
  // message is stored.
  local_agent("bad", {{"steps", json::array({{{"err", "boom"}}})}, {"exit_code", 3}});
  // A mock agent with apiKeyFile but no apiBaseUrl has inconsistent API settings.
  agent("api", "api", {{"kind", "mock"}}, {{"apiKeyFile", "/k"}});
  Reply r = send("bad", {{"text", "hi"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_FALSE(r.error().empty());
  auto h = history("bad");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].role, "user");
  // Inconsistent API settings: 400 after the message was stored.
  Reply api = send("api", {{"text", "hi"}});
  EXPECT_EQ(api.status, 400);
  EXPECT_EQ(api.error(), "У агента задан файл с ключом, но не задан адрес API — добавьте поле apiBaseUrl");
  EXPECT_EQ(history("api").size(), 1u);
  // No request of any kind reached the gateway.
  EXPECT_TRUE(gateway_.requests().empty());
}

// The window's mark of an assistant's refusal never reaches the phone: it
// gets the Russian text alone.
TEST_F(PhoneSend, AnAssistantsRefusalReachesThePhoneWithoutTheWindowsMark) {
  // The line ends with a newline on stderr; the error carries the Russian explanation, then a
  // newline, then this line without its trailing newline.
  const std::string root_line =
      "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons";
  local_agent("root", {{"steps", json::array({{{"err", root_line + "\n"}}})}, {"exit_code", 1}});
  Reply r = send("root", {{"text", "hi"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(),
            "Claude CLI отказался работать от имени root: агентам NOVRA Raveve нужен флаг "
            "--dangerously-skip-permissions, а под root и sudo он запрещён. Закройте приложение и запустите его от "
            "имени обычного пользователя, не через sudo.\n" +
                root_line);
}

// Only the first 4 bytes of the body are sent, so the server sits reading the body after taking
// its account snapshot. "Connection: close" lets read() return when the server closes instead of
// waiting the full 10 s.
TEST_F(PhoneSend, AnAccountChangeDuringTheSendDropsIt) {
  mock_agent("m1");
  std::string body = R"({"text":"hi"})";
  RawConnection c(port_);
  ASSERT_TRUE(c.send("POST /api/agents/m1/send HTTP/1.1\r\n" + host_header() + "Authorization: Bearer " + token_ +
                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     body.substr(0, 4)));
  // The request has taken its account snapshot and waits for its body.
  wait_until([] { return phone::api_server_testing::requests_reading_body() > 0; });
  // Exactly one request is waiting for its body: this test's own.
  ASSERT_EQ(phone::api_server_testing::requests_reading_body(), 1u);
  {
    // The account generation is advanced while account_generations_lock is held.
    std::unique_lock lock(bridge::account_generations_lock());
    bridge::advance_account_generation_locked();
  }
  // The rest of the body arrives after the generation has moved, so the request is answered 409.
  ASSERT_TRUE(c.send(body.substr(4)));
  std::string answer = c.read(10s);
  EXPECT_EQ(RawConnection::status_of(answer), 409) << answer;
  EXPECT_NE(answer.find(bridge::kAccountChangedText), std::string::npos);
  // The dropped send stores no message and sends no push.
  EXPECT_TRUE(history("m1").empty());
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(PhoneSend, AgentServerStampsReachBothMessages) {
  FakeBridge server;
  // userMsgTs carries surrounding spaces; the history keeps it trimmed.
  server.route("POST", "/agent/send",
               {.status = 200, .body = R"({"reply":"от сервера","userMsgTs":" 2030-01-01T10:00:00Z ","msgTs":"2030-01-01T10:00:05Z"})"});
  // The connector's token reaches the agent server as a Bearer header.
  agent("h1", "H", {{"kind", "http"}, {"url", server.base_url() + "/agent/send"}, {"token", "agent-key"}});
  ASSERT_TRUE(phone::register_push_token(phone::authenticate_device(token_).deviceId, "apns-1"));
  json body = {{"text", "вопрос"}, {"clientMsgId", "m-9"}};
  Reply r = send("h1", body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto h = history("h1");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].serverTs, "2030-01-01T10:00:00Z");
  EXPECT_EQ(h[1].serverTs, "2030-01-01T10:00:05Z");
  auto seen = server.requests("POST", "/agent/send");
  ASSERT_EQ(seen.size(), 1u);
  // The phone's clientMsgId is passed on to the agent server unchanged.
  EXPECT_EQ(json::parse(seen[0].body)["clientMsgId"], "m-9");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer agent-key");
  // The phone repeats: the server answers its remembered reply with the same
  // stamp, which is neither stored nor pushed again.
  ASSERT_EQ(send("h1", body).status, 200);
  EXPECT_EQ(history("h1").size(), 2u);
  EXPECT_EQ(pushes(1).size(), 1u);
}

TEST_F(PhoneSend, PushFailuresAreLoggedAndNeverChangeTheAnswer) {
  mock_agent("m1");
  auto id = phone::authenticate_device(token_).deviceId;
  // Nobody has a token yet: no push at all.
  ASSERT_EQ(send("m1", {{"text", "a"}}).status, 200);
  ASSERT_TRUE(phone::register_push_token(id, "apns-1"));
  // From here the gateway answers 503 "busy".
  gateway_.route("POST", "/push/direct", {.status = 503, .body = "busy"});
  ASSERT_EQ(send("m1", {{"text", "b"}}).status, 200);
  ASSERT_EQ(pushes(1).size(), 1u);
  // The log line is written by the push thread, so the test waits for it.
  wait_until([&] { return !log_lines(home, "[push] шлюз недоступен").empty(); });
  // Exactly one failure line, naming the HTTP 503.
  EXPECT_EQ(log_lines(home, "[push] шлюз недоступен: HTTP 503").size(), 1u);
  // A blank gateway address switches the push off.
  set_config([](model::Config& c) { c.pushGatewayUrl = "   "; });
  ASSERT_EQ(send("m1", {{"text", "c"}}).status, 200);
  // The third send adds no push: the total stays at one.
  EXPECT_EQ(pushes(1).size(), 1u);
}

}  // namespace
}  // namespace novra::test
