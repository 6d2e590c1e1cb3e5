// Stopping an agent's turn: which agents can be stopped, the request to the
// agent server and how its answer reads.
#include "turn_fixture.hpp"

#include "support/fake_bridge.hpp"
#include "turns/interrupt.hpp"

namespace novra::test {
namespace {

class Interrupt : public TurnTest {
 protected:
  FakeBridge server;
};

// Local and mock agents are refused as unsupported. An http agent without a URL gets the "update
// the server" message, and an unknown id is an error. None of these send a request.
TEST_F(Interrupt, OnlyServerAgentsCanBeStoppedAndTheRequestNamesSubagentAndTopic) {
  add_local_agent("loc", json());
  add_agent({{"id", "mock"}, {"connector", {{"kind", "mock"}}}});
  add_agent({{"id", "nourl"}, {"connector", {{"kind", "http"}}}});
  add_agent({{"id", "h"}, {"connector", {{"kind", "http"}, {"url", server.base_url() + "/send"}, {"token", "t1"}}}});
  add_agent({{"id", "h2"}, {"connector", {{"kind", "http"}, {"url", server.base_url() + "//"}}}});
  for (const char* id : {"loc", "mock"}) {
    auto r = turns::interrupt_agent_turn(id, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "unsupported");
    EXPECT_EQ(r->message, "Этого агента из приложения не прервать: он работает не через сервер.");
  }
  EXPECT_EQ(turns::interrupt_agent_turn("nourl", std::nullopt)->message, "Остановка недоступна: обновите сервер.");
  EXPECT_EQ(turns::interrupt_agent_turn("zzz", std::nullopt).error(), "Агент 'zzz' не найден");
  EXPECT_EQ(server.requests().size(), 0u);

  server.route("POST", "/interrupt", {.status = 200, .body = R"({"interrupted":true,"busy":true})"});
  // The part after the slash becomes "subagent" and the topic becomes "topicId"; the token is sent
  // as a bearer header.
  auto r = turns::interrupt_agent_turn("h/sub", std::string("тема"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "interrupted");
  EXPECT_EQ(turns::interrupt_result_json(*r), R"({"status":"interrupted","message":"Останавливаю агента."})");
  auto sent = server.requests("POST", "/interrupt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"subagent":"sub","topicId":"тема"})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer t1");
  // An empty topic and a URL with no subagent give an empty body, and an agent without a token
  // sends no authorization.
  ASSERT_TRUE(turns::interrupt_agent_turn("h2", std::string("")));
  EXPECT_EQ(server.requests("POST", "/interrupt").back().body, "{}");
  EXPECT_EQ(server.requests("POST", "/interrupt").back().header("authorization"), "");

  server.stop();
  // When the server cannot be reached, the result is "failed" rather than an error.
  EXPECT_EQ(turns::interrupt_agent_turn("h", std::nullopt)->status, "failed");
}

// An OK answer reads "interrupted" and "busy": an explicit false of either means idle, busy true
// means busy, and otherwise the server is taken as too old. A 404 whose error is "not found",
// trimmed and in any case, and any 405, also mean too old. A 409 is busy and uses the server's
// text when there is one. A 500 always gets the code message, and other codes use the server's
// error text.
TEST(InterruptAnswer, StatusAndBodyGiveTheResult) {
  struct Case {
    int status;
    const char* body;
    const char* result;
    const char* message;
  } cases[] = {
      {200, R"({"interrupted":false})", "idle", "Агент сейчас ничего не делает, прерывать нечего."},
      {200, R"({"interrupted":null,"busy":false})", "idle", "Агент сейчас ничего не делает, прерывать нечего."},
      {200, R"({"busy":true})", "busy", "Этот ход из приложения не прервать: дождитесь ответа агента."},
      {200, "{}", "unsupported", "Остановка недоступна: обновите сервер."},
      {200, "not json", "unsupported", "Остановка недоступна: обновите сервер."},
      {404, R"({"error":" NOT FOUND "})", "unsupported", "Остановка недоступна: обновите сервер."},
      {405, "", "unsupported", "Остановка недоступна: обновите сервер."},
      {404, R"({"error":"нет такого хода"})", "failed", "нет такого хода"},
      {409, "", "busy", "Этот ход из приложения не прервать: дождитесь ответа агента."},
      {409, R"({"error":"занят"})", "busy", "занят"},
      {500, "", "failed", "Не удалось прервать ход: сервер ответил кодом 500."},
      {500, R"({"error":"not found"})", "failed", "Не удалось прервать ход: сервер ответил кодом 500."},
      {403, R"({"error":"нельзя"})", "failed", "нельзя"},
  };
  for (const auto& c : cases) {
    auto r = turns::interrupt_result_from_answer(c.status, c.body);
    EXPECT_EQ(r.status, c.result) << c.status << " " << c.body;
    EXPECT_EQ(r.message, c.message) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace novra::test
