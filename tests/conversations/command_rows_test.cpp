// The synchronisation and clearing commands as the window calls them:
// through the dispatcher, by name, with JSON arguments.
#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "../commands/call_helpers.hpp"
#include "commands/dispatcher.hpp"
#include "fixture.hpp"
#include "platform/headless/headless_shell.hpp"

using json = nlohmann::json;
using novra::commands::Answer;
using novra::commands::Call;
using novra::test::FakeReply;

namespace {

// Sends commands through a Dispatcher over a headless shell, the way the window does. Answer's ok
// and text are what the cases compare.
class SyncCommandRowsTest : public novra::test::ConversationTest {
 protected:
  Answer call(const std::string& name, json args) {
    return novra::commands::test_support::call_once(dispatcher, name, std::move(args));
  }
  novra::platform::HeadlessShell shell;
  novra::commands::Dispatcher dispatcher{shell};
};

TEST_F(SyncCommandRowsTest, AnswersAsTheWindowReadsThem) {
  write_session(session_on(bridge.base_url(), "stok"));
  write_agents(json::array({novra::test::http_agent_entry("a1", bridge.base_url() + "/api/agents/a1/send", "tok")}));
  bridge.route("GET", "/api/agents/a1/history", {.body = R"([{"role":"user","text":"q","ts":"T1"}])"});
  bridge.route("DELETE", "/api/agents/a1/history", {.body = "{}"});
  // The second identical sync of a1 answers false where the first answered true. An unknown agent
  // answers ok false with the error text, and the clear commands answer null.
  struct Case {
    const char* name;
    json args;
    bool ok;
    std::string text;
  } cases[] = {
      {"bridge_sync_history", {{"agentId", "a1"}}, true, "true"},
      {"bridge_sync_history", {{"agentId", "a1"}}, true, "false"},
      {"bridge_sync_history", {{"agentId", "ghost"}}, false, "Агент 'ghost' не найден"},
      {"bridge_sync_topic_history", {{"agentId", "a1"}, {"topicId", "t1"}}, true, "true"},
      {"clear_chat", {{"agentId", "a1"}, {"topic", nullptr}}, true, "null"},
      {"clear_chat", {{"agentId", "a1"}, {"topic", "t1"}}, true, "null"},
      {"clear_history", {{"agentId", "a1"}}, true, "null"},
  };
  // The cases run in order, so each sync and clear sees the files left by the one before.
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.text, c.text) << c.name << " " << c.args;
  }
  // One DELETE for each clear_chat call, with and without a topic; clear_history sends none.
  EXPECT_EQ(bridge.count("DELETE", "/api/agents/a1/history"), 2u);
  EXPECT_FALSE(has("a1.json"));
  EXPECT_FALSE(has("a1_t1.json"));
}

}  // namespace
