// The agent commands as the windows call them: through the dispatcher, with
// argument binding and compact JSON answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../commands/call_helpers.hpp"
#include "commands/dispatcher.hpp"
#include "fixture.hpp"
#include "platform/headless/headless_shell.hpp"

namespace novra::agents::test {
namespace {

using nlohmann::json;

// Sends each command through a Dispatcher on a headless shell, the way a window would, and reads
// back the answer's compact JSON text or its error text.
class AgentCommands : public AgentsTest {
 protected:
  commands::Answer call(const std::string& name, json args = json::object()) {
    // Each call takes a new id ("1", "2" and so on), so every answer is fetched by its own id.
    std::string id = std::to_string(++n_);
    dispatcher_.call(answers_.make(id, name, std::move(args)));
    return answers_.get(id);
  }
  // A complete agent object; an object carrying only an id fails add_agent at argument binding.
  json agent(const std::string& id, const std::string& kind = "mock") {
    return {{"id", id}, {"name", "N"}, {"role", ""}, {"model", ""}, {"status", ""},
            {"avatarInitial", "N"}, {"color", "#fff"}, {"connector", {{"kind", kind}}}};
  }
  platform::HeadlessShell shell_;
  commands::Dispatcher dispatcher_{shell_};
  commands::test_support::Answers answers_;
  int n_ = 0;
};

// add_agent and remove_agent answer with the whole list, and a stored agent gains an empty
// settings object; a failed add leaves the list unchanged.
TEST_F(AgentCommands, ListAddRemoveClear) {
  auto empty = call("list_agents");
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(empty.text, "[]");

  auto added = call("add_agent", {{"agent", agent("a1")}});
  ASSERT_TRUE(added.ok) << added.text;
  auto list = json::parse(added.text);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "a1");
  EXPECT_EQ(list[0]["settings"], json::object());

  auto incomplete = call("add_agent", {{"agent", {{"id", "x"}}}});
  ASSERT_FALSE(incomplete.ok);
  EXPECT_TRUE(incomplete.text.starts_with("invalid args `agent` for command `add_agent`: "))
      << incomplete.text;
  EXPECT_EQ(json::parse(call("list_agents").text).size(), 1u);

  // The string "true" is refused because the value must be a JSON boolean; the answer to a
  // successful set is null.
  auto bad_value = call("set_agent_setting", {{"agentId", "a1"}, {"key", "k"}, {"value", "true"}});
  ASSERT_FALSE(bad_value.ok);
  EXPECT_NE(bad_value.text.find("a boolean"), std::string::npos) << bad_value.text;
  auto set = call("set_agent_setting", {{"agentId", "a1"}, {"key", "k"}, {"value", true}});
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_EQ(set.text, "null");
  EXPECT_EQ(json::parse(call("list_agents").text)[0]["settings"], (json{{"k", true}}));

  auto removed = call("remove_agent", {{"agentId", "a1"}});
  ASSERT_TRUE(removed.ok);
  EXPECT_EQ(removed.text, "[]");
  ASSERT_TRUE(call("add_agent", {{"agent", agent("b")}}).ok);
  auto cleared = call("clear_agents");
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.text, "[]");
  // clear_agents also writes an empty array to agents.json on disk.
  EXPECT_EQ(read(data_dir() / "agents.json"), "[]");
}

TEST_F(AgentCommands, DamagedRegistryIsAnsweredAsItsText) {
  // An empty agents.json is not read as an empty list: list_agents fails with the parse error
  // text.
  write(data_dir() / "agents.json", "");
  auto r = call("list_agents");
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("Не удалось разобрать agents.json: ")) << r.text;
}

TEST_F(AgentCommands, ControlCommands) {
  ASSERT_TRUE(call("add_agent", {{"agent", agent("demo")}}).ok);
  // confirm must be present and a real boolean; a missing value or a string fails at binding,
  // before the action runs.
  auto missing_confirm = call("agent_control_real", {{"agentId", "demo"}, {"action", "start"}});
  ASSERT_FALSE(missing_confirm.ok);
  EXPECT_TRUE(missing_confirm.text.starts_with("invalid args `confirm` for command `agent_control_real`: "))
      << missing_confirm.text;
  auto string_confirm =
      call("agent_control_real", {{"agentId", "demo"}, {"action", "stop"}, {"confirm", "true"}});
  ASSERT_FALSE(string_confirm.ok);
  EXPECT_NE(string_confirm.text.find("a boolean"), std::string::npos);

  // A mock start succeeds with confirm false, while a stop with confirm false is refused.
  auto start = call("agent_control_real", {{"agentId", "demo"}, {"action", "start"}, {"confirm", false}});
  ASSERT_TRUE(start.ok) << start.text;
  EXPECT_EQ(json::parse(start.text), "Демо-агент: запуск (заглушка)");
  auto stop = call("agent_control_real", {{"agentId", "demo"}, {"action", "stop"}, {"confirm", false}});
  ASSERT_FALSE(stop.ok);
  EXPECT_EQ(stop.text, "Требуется подтверждение действия");
  auto unknown = call("agent_control_real", {{"agentId", "ghost"}, {"action", "start"}, {"confirm", true}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "Агент 'ghost' не найден");

  // The older agent_control takes no confirm and echoes any action for a mock agent; for a local
  // agent, logs answer an empty history.
  auto old = call("agent_control", {{"agentId", "demo"}, {"action", "dance"}});
  ASSERT_TRUE(old.ok);
  EXPECT_EQ(json::parse(old.text), "Демо-агент: «dance» выполнено (заглушка)");
  ASSERT_TRUE(call("add_agent", {{"agent", agent("loc", "local")}}).ok);
  auto logs = call("agent_control", {{"agentId", "loc"}, {"action", "logs"}});
  ASSERT_TRUE(logs.ok) << logs.text;
  EXPECT_EQ(json::parse(logs.text), "История пуста");
}

TEST_F(AgentCommands, StatusAndDiscovery) {
  ASSERT_TRUE(call("add_agent", {{"agent", agent("demo")}}).ok);
  auto status = call("agent_status", {{"agentId", "demo"}});
  ASSERT_TRUE(status.ok) << status.text;
  auto s = json::parse(status.text);
  EXPECT_EQ(s["status"], "active");
  EXPECT_EQ(s["detail"], "Демо-агент (mock) — всегда онлайн");
  // A mock agent has no process, so its status carries no pid field.
  EXPECT_FALSE(s.contains("pid"));
  auto unknown = call("agent_status", {{"agentId", "ghost"}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "Агент 'ghost' не найден");

  // Discovery finds a .claude-* folder under home: the name is the part after ".claude-", the role
  // is the heading of CLAUDE.md, and it suggests a local connector on that folder.
  write(home() / ".claude-found" / "CLAUDE.md", "# Находка\n");
  // A missing target and a null target both search this computer.
  for (json args : {json::object(), json{{"target", nullptr}}}) {
    auto found = call("discover_agents", args);
    ASSERT_TRUE(found.ok) << found.text;
    auto list = json::parse(found.text);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "found");
    EXPECT_EQ(list[0]["role"], "Находка");
    EXPECT_EQ(list[0]["machine"], "local");
    EXPECT_EQ(list[0]["running"], false);
    EXPECT_EQ(list[0]["suggestedConnector"],
              (json{{"kind", "local"}, {"configDir", (home() / ".claude-found").string()}}));
  }
  // A target without a host fails at binding; a host starting with a dash passes binding and is
  // refused by its own check.
  auto no_host = call("discover_agents", {{"target", {{"port", 22}}}});
  ASSERT_FALSE(no_host.ok);
  EXPECT_TRUE(no_host.text.starts_with("invalid args `target` for command `discover_agents`: "))
      << no_host.text;
  auto bad_host = call("discover_agents", {{"target", {{"host", "-oProxyCommand=x"}}}});
  ASSERT_FALSE(bad_host.ok);
  EXPECT_TRUE(bad_host.text.starts_with("Адрес машины агента не может начинаться с дефиса"));
}

}  // namespace
}  // namespace novra::agents::test
