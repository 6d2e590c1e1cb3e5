// The older control command: session file and history actions.
#include "agents/session_actions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/registry.hpp"
#include "fixture.hpp"

namespace novra::agents::test {
namespace {

namespace fs = std::filesystem;

// Registers a local agent whose id contains a slash, plus a mock agent. act hands agent_control a
// history loader that records the key it was asked for and returns history_, so each test sets the
// history beforehand.
class SessionActions : public AgentsTest {
 protected:
  void SetUp() override {
    Agent a;
    a.id = "bot/1";
    a.name = "Бот";
    a.connector.kind = "local";
    ASSERT_TRUE(add_agent(a));
    Agent m = a;
    m.id = "demo";
    m.connector.kind = "mock";
    ASSERT_TRUE(add_agent(m));
  }
  Result<std::string> act(const std::string& id, const std::string& action) {
    return agent_control(id, action, [this](std::string_view key) -> Result<std::vector<model::Message>> {
      loaded_key_ = std::string(key);
      return history_;
    });
  }
  // Follows the same naming as agent_session_path: "bot/1" becomes bot_1.txt.
  fs::path session_file() const { return data_dir() / "sessions" / "bot_1.txt"; }
  std::vector<model::Message> history_;
  std::string loaded_key_;
};

// Stop and restart delete the session file. A file that is already gone is no error, so the same
// message comes back twice in a row.
TEST_F(SessionActions, StopAndRestartDeleteTheSessionFile) {
  write(session_file(), "sess-1\n");
  EXPECT_EQ(act("bot/1", "stop"), "Активная сессия остановлена");
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(act("bot/1", "stop"), "Активная сессия остановлена") << "twice in a row";

  EXPECT_EQ(act("bot/1", "restart"), "Контекст сброшен — следующее сообщение начнёт новую сессию");
  write(session_file(), "sess-2");
  EXPECT_EQ(act("bot/1", "restart"), "Контекст сброшен — следующее сообщение начнёт новую сессию");
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(SessionActions, DeleteFailuresAreReported) {
  // A folder in the file's place cannot be deleted as a file.
  fs::create_directories(session_file() / "inside");
  auto stop = act("bot/1", "stop");
  ASSERT_FALSE(stop);
  EXPECT_TRUE(stop.error().starts_with("Не удалось остановить сессию: ")) << stop.error();
  auto restart = act("bot/1", "restart");
  ASSERT_FALSE(restart);
  EXPECT_TRUE(restart.error().starts_with("Не удалось сбросить сессию: ")) << restart.error();
}

// A file holding only whitespace counts as no session. The stored id is trimmed of spaces and the
// CR, and hibernating leaves the file in place.
TEST_F(SessionActions, Hibernate) {
  EXPECT_EQ(act("bot/1", "hibernate"), "Сохранять нечего — активной сессии нет");
  write(session_file(), "\n");
  EXPECT_EQ(act("bot/1", "hibernate"), "Сохранять нечего — активной сессии нет");
  write(session_file(), "  abc-123 \r\n");
  EXPECT_EQ(act("bot/1", "hibernate"), "Сессия сохранена (id abc-123)");
  EXPECT_TRUE(fs::exists(session_file()));
}

// The loader is asked with the agent id, not the file name. Of eight messages only t3 to t8 are
// shown. "user" is shown as "Вы" and any other role as the agent's name, and a newline becomes a
// space. Length is counted in characters, not bytes: 101 Cyrillic characters are cut to 100 plus
// "…", while exactly 100 are kept whole.
TEST_F(SessionActions, LogsShowTheLastSixMessages) {
  EXPECT_EQ(act("bot/1", "logs"), "История пуста");
  EXPECT_EQ(loaded_key_, "bot/1");
  std::string hundred, hundred_one;
  for (int i = 0; i < 100; ++i) hundred += "ю";
  hundred_one = hundred + "я";
  for (int i = 1; i <= 6; ++i)
    history_.push_back({.role = i % 2 ? "user" : "agent", .text = "m" + std::to_string(i), .ts = "t" + std::to_string(i)});
  history_.push_back({.role = "user", .text = "two\nlines", .ts = "t7"});
  history_.push_back({.role = "assistant", .text = hundred_one, .ts = "t8"});
  auto r = act("bot/1", "logs");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "[t3] Вы: m3\n[t4] Бот: m4\n[t5] Вы: m5\n[t6] Бот: m6\n[t7] Вы: two lines\n[t8] Бот: " +
                    hundred + "…");
  history_ = {{.role = "user", .text = hundred, .ts = "t"}};
  EXPECT_EQ(act("bot/1", "logs"), "[t] Вы: " + hundred);
}

// An error from the history loader is returned unchanged, with no prefix added.
TEST_F(SessionActions, HistoryErrorsPassThrough) {
  auto r = agent_control("bot/1", "logs", [](std::string_view) -> Result<std::vector<model::Message>> {
    return fail("Разбор истории: плохо");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Разбор истории: плохо");
}

// The mock agent answers every action, even an unknown one, with a stub text. The local agent
// names the unknown action, and an unknown id is an error.
TEST_F(SessionActions, DemoUnknownAndMissing) {
  EXPECT_EQ(act("demo", "dance"), "Демо-агент: «dance» выполнено (заглушка)");
  EXPECT_EQ(act("demo", "stop"), "Демо-агент: «stop» выполнено (заглушка)");
  EXPECT_EQ(act("bot/1", "pause"), "Неизвестное действие: pause");
  auto missing = act("nobody", "stop");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Агент 'nobody' не найден");
}

}  // namespace
}  // namespace novra::agents::test
