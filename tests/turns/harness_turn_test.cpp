// The turn commands through the command harness: the real dispatcher, the
// real event layer and the fake claude, driven by a script of lines.
#include <sstream>

#include "shell/process.hpp"
#include "turn_fixture.hpp"

namespace novra::test {
namespace {

// Drives the built novra-harness program with a script of JSON lines and splits its output into
// answers and events.
class HarnessTurns : public TurnTest {
 protected:
  // Runs the script; gives the answer lines (events left out) and the events.
  std::pair<std::vector<json>, std::vector<json>> run_script(const std::vector<json>& lines) {
    // Each script entry becomes one JSON line on the program's stdin.
    std::string input;
    for (const auto& l : lines) input += l.dump() + "\n";
    // The harness binary is looked for in the parent of the test binary directory.
    process::Invocation plan{.program = (fs::path(NOVRA_TEST_BIN_DIR).parent_path() / "novra-harness").string()};
    plan.capture_stderr = false;
    // The whole script gets 90 seconds; on failure the test records it and returns an empty pair.
    auto r = process::run(plan, std::chrono::seconds(90), input);
    EXPECT_TRUE(r);
    std::vector<json> answers, events;
    if (!r) return {};
    std::istringstream out(r->out);
    std::string line;
    while (std::getline(out, line)) {
      // Parsing without exceptions lets stray non-JSON output lines be skipped.
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      (j.contains("event") && !j.contains("ok") ? events : answers).push_back(j);
    }
    return {answers, events};
  }
  // A script line naming a command and its arguments.
  static json cmd(const std::string& name, json args) { return {{"cmd", name}, {"args", args}}; }
  // A script line that makes the harness wait for the named event, with a timeout of 20.
  static json wait(const std::string& event) { return {{"wait", {{"event", event}, {"timeout", 20}}}}; }
};

TEST_F(HarnessTurns, StreamedTurnHistoryResultAndChatCommands) {
  // Agent "a" runs the fake claude, which streams two text pieces and then a result carrying
  // session S1.
  auto dir = add_local_agent("a", stream_scenario({text_line("Ответ "), text_line("агента"), result_line("", "S1")}));
  // A mock-connector agent, used for send_message and clear_history below.
  add_agent({{"id", "demo"}, {"connector", {{"kind", "mock"}}}});
  // A sync file next to the history, so clear_chat can be shown to remove it too.
  write_file(home.data_dir() / "history" / "a.sync", R"({"seq":5,"clearedAt":"","src":"x"})");
  json turn = {{"agentId", "a"}, {"text", "-привет"}, {"session", nullptr}, {"topic", nullptr},
               {"attachments", json::array()}, {"reqId", "h1"}, {"clientMsgId", "c1"}};
  // The same turn with a new reqId but the same clientMsgId, so the user's message must be stored
  // only once.
  json again = turn;
  again["reqId"] = "h2";
  auto [answers, events] = run_script({
      cmd("chat_stream", turn),
      wait("chat-done"),
      cmd("chat_turn_result", {{"reqId", "h1"}}),
      cmd("chat_stream", again),
      wait("chat-done"),
      cmd("get_history", {{"agentId", "a"}, {"topic", nullptr}}),
      cmd("get_live_stream", {{"agentId", "a"}}),
      cmd("chat_turn_result", {{"reqId", "nope"}}),
      cmd("send_message", {{"agentId", "demo"}, {"text", "hi"}, {"attachments", nullptr}}),
      cmd("delete_chat_message", {{"agentId", "a"}, {"index", 0}, {"role", "user"}, {"text", "другое"}}),
      cmd("delete_chat_message", {{"agentId", "a"}, {"index", 9}, {"role", "user"}, {"text", "-привет"}}),
      cmd("delete_chat_message", {{"agentId", "a"}, {"index", 0}, {"role", "user"}, {"text", "-привет"}}),
      cmd("get_history", {{"agentId", "a"}}),
      cmd("clear_chat", {{"agentId", "a"}, {"topic", nullptr}}),
      cmd("get_history", {{"agentId", "a"}}),
      cmd("chat_stream", {{"agentId", "ghost"}, {"text", "x"}}),
      cmd("clear_history", {{"agentId", "demo"}}),
      cmd("get_history", {{"agentId", "demo"}}),
  });
  // Wait lines answer too, so the eighteen answers match the eighteen script lines in order.
  ASSERT_EQ(answers.size(), 18u);
  EXPECT_EQ(answers[0]["ok"], "h1");
  json done = answers[1]["ok"];
  // The wait's answer may carry its payload as a JSON string; it is parsed into an object.
  if (done.is_string()) done = json::parse(done.get<std::string>());
  json result = answers[2]["ok"];
  // The turn result joins the two streamed pieces.
  EXPECT_EQ(result["fullText"], "Ответ агента");
  EXPECT_EQ(result["sessionId"], "S1");
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(answers[3]["ok"], "h2");
  json history = answers[5]["ok"];
  ASSERT_EQ(history.size(), 3u) << history;  // the user's message once, two replies
  EXPECT_EQ(history[0]["mid"], "c1");
  EXPECT_EQ(history[1]["text"], "Ответ агента");
  // With both turns done there is no live stream left.
  EXPECT_TRUE(answers[6]["ok"].is_null());
  EXPECT_TRUE(answers[7]["ok"].is_null());
  // The mock agent's reply has an empty rawTs.
  EXPECT_EQ(answers[8]["ok"]["role"], "agent");
  EXPECT_EQ(answers[8]["ok"]["rawTs"], "");
  // Index 0 exists but its text differs, giving the out-of-sync error rather than a deletion.
  EXPECT_EQ(answers[9]["err"], "Сообщение рассинхронизировано — обновите чат");
  // Index 9 lies past the three messages.
  EXPECT_EQ(answers[10]["err"], "Сообщение не найдено (история изменилась)");
  EXPECT_TRUE(answers[11]["ok"].is_null());
  // After the one deletion, two of the three messages remain.
  EXPECT_EQ(answers[12]["ok"].size(), 2u);
  // The deleted message is written to a.deleted.
  json skipped = json::parse(read_file(home.data_dir() / "history" / "a.deleted"));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["text"], "-привет");
  EXPECT_TRUE(answers[13]["ok"].is_null());
  EXPECT_EQ(answers[14]["ok"], json::array());
  // clear_chat removes both the history and its sync file.
  EXPECT_FALSE(fs::exists(home.data_dir() / "history" / "a.json"));
  EXPECT_FALSE(fs::exists(home.data_dir() / "history" / "a.sync"));
  EXPECT_EQ(answers[15]["err"], "Агент 'ghost' не найден");
  EXPECT_TRUE(answers[16]["ok"].is_null());
  EXPECT_EQ(answers[17]["ok"], json::array());

  // Both runs started claude: the re-send after the end runs again.
  auto c = calls(dir);
  // The re-sent turn with the same clientMsgId still started claude a second time.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]["argv"].back(), "-привет");
  int deltas = 0;
  // Only deltas for the first request are counted; one arrives per streamed text piece.
  for (const auto& e : events)
    if (e["event"] == "chat-delta" && e["payload"]["reqId"] == "h1") ++deltas;
  EXPECT_EQ(deltas, 2);
}

}  // namespace
}  // namespace novra::test
