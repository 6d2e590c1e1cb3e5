// The conversation commands as the window calls them: by name through the
// dispatcher, with JSON arguments, answered with compact JSON or one text.
#include <gtest/gtest.h>


#include "../commands/call_helpers.hpp"
#include "commands/dispatcher.hpp"
#include "conv_env.hpp"
#include "platform/headless/headless_shell.hpp"

using json = nlohmann::json;
using novra::commands::Answer;
using novra::commands::Call;

namespace {

// Every test starts signed in with bridge agent a1 and calls commands by name through a Dispatcher
// bound to a headless shell.
class ConversationRowsTest : public novra::test::ConversationEnv {
 protected:
  void SetUp() override {
    signed_in();
    write_agents(json::array({bridge_agent("a1")}));
  }
  // call_once runs one named command with its JSON arguments and returns the Answer: an ok flag
  // and either compact JSON or the error text.
  Answer call(const std::string& name, json args = json::object()) {
    return novra::commands::test_support::call_once(dispatcher, name, std::move(args));
  }
  novra::platform::HeadlessShell shell;
  novra::commands::Dispatcher dispatcher{shell};
};

// Pass-through rows wrap the bridge answer as body and status with sorted keys; an empty body
// becomes an empty object and a 404 still counts as ok. mark_read and unread return the body
// itself, and list_topics unwraps the topics array.
TEST_F(ConversationRowsTest, RowsAnswerWithTheBodiesResults) {
  bridge.route("GET", "/api/agents/a1/reactions", {.status = 404, .body = R"({"error":"x"})"});
  bridge.route("POST", "/api/confirmations/c1/decide", {.body = ""});
  bridge.route("POST", "/api/agents/a1/read", {.body = R"({"unread":0})"});
  bridge.route("GET", "/api/agents/a1/topics", {.body = R"({"topics":[{"id":"t1"}]})"});
  bridge.route("GET", "/api/unread", {.body = R"({"a1":2})"});

  struct Case {
    std::string name;
    json args;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"bridge_reactions_list", {{"agentId", "a1"}, {"topicId", nullptr}}, true, R"({"body":{"error":"x"},"status":404})"},
      {"bridge_confirm_decide", {{"id", "c1"}, {"allow", true}}, true, R"({"body":{},"status":200})"},
      {"bridge_mark_read", {{"agentId", "a1"}, {"seq", 12}}, true, R"({"unread":0})"},
      {"bridge_mark_read", {{"agentId", "a1"}, {"seq", 1.5}}, false, ""},
      {"bridge_list_topics", {{"agentId", "a1"}}, true, R"([{"id":"t1"}])"},
      {"bridge_list_topics", {{"agentId", "zz"}}, false, "Агент 'zz' не найден"},
      {"bridge_unread", json::object(), true, R"({"a1":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    auto a = call(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << a.text;
    if (!c.text.empty()) {
      EXPECT_EQ(a.text, c.text);
    }
  }
  // The fractional seq is refused before any request is made, so only one of the two mark_read
  // rows reaches the bridge.
  EXPECT_EQ(bridge.requests("POST", "/api/agents/a1/read").size(), 1u);
}

// delete_chat_message answers null. apply_remote_delete answers whether a message was removed, so
// repeating it finds nothing and gives false. Omitted topic and ts behave like null, and the role
// assistant matches a stored agent entry.
TEST_F(ConversationRowsTest, DeletionRowsAnswerNullAndWhetherAMessageWent) {
  novra::test::write_file(home.data_dir() / "history" / "a1.json",
                          R"([{"role":"user","text":"раз","ts":"t","attachments":[],"serverTs":"S1"},)"
                          R"({"role":"agent","text":"два","ts":"t","attachments":[]}])");
  bridge.route("DELETE", "/api/agents/a1/history/message", {.status = 204, .body = ""});
  auto removed = call("delete_chat_message",
                      {{"agentId", "a1"}, {"topic", nullptr}, {"index", 0}, {"role", "user"}, {"text", "раз"}});
  EXPECT_TRUE(removed.ok) << removed.text;
  EXPECT_EQ(removed.text, "null");
  auto remote = call("apply_remote_delete",
                     {{"agentId", "a1"}, {"topic", nullptr}, {"role", "assistant"}, {"text", "два"}, {"ts", nullptr}});
  EXPECT_TRUE(remote.ok) << remote.text;
  EXPECT_EQ(remote.text, "true");
  auto again = call("apply_remote_delete", {{"agentId", "a1"}, {"role", "assistant"}, {"text", "два"}});
  EXPECT_EQ(again.text, "false");
}

}  // namespace
