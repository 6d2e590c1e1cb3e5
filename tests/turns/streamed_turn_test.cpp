/*
 * Tests of the streamed chat turn. chat_stream checks the agent and history, starts the turn on
 * its own thread and returns a request id. Each test waits on that id with wait_done for the
 * chat-done payload, then checks the event trace, stored history, saved session id and kept
 * result. Local agents follow scenario JSON: text lines, raw bytes, exit codes, waits and child
 * processes. StreamBounds drives read_claude_stream directly on a started child to test the output
 * ceiling. StreamedReplyFiles checks that files named in an answer become attachments.
 */
#include <signal.h>

#include "turn_fixture.hpp"
#include "turns/history.hpp"
#include "turns/live_state.hpp"
#include "turns/session_ids.hpp"
#include "turns/stream_reader.hpp"

namespace novra::test {
namespace {

using turns::chat_stream;
using turns::StreamedTurnArgs;

// Fixture whose start gives every turn its own request id ("req-1", "req-2", …). It records a
// failed start as a test failure and then returns an empty id.
class StreamedTurn : public TurnTest {
 protected:
  std::string start(const std::string& agent, const std::string& text, std::optional<std::string> mid = {},
                    std::optional<std::string> session = {}) {
    // The fields are, in order: agent, text, session, two unset fields, request id and client
    // message id.
    auto r = chat_stream(shell, StreamedTurnArgs{agent, text, session, std::nullopt, std::nullopt,
                                                 "req-" + std::to_string(++n_), mid});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : "";
  }
  // Counts the starts in one test. Cases below also use it to make agent ids that differ from one
  // case to the next.
  int n_ = 0;
};

// A tool line resets the shown text, so fullText keeps only what follows the last tool ("Итог").
// The result line adds only its session id. The non-JSON line and the empty object are skipped
// without ending the turn.
TEST_F(StreamedTurn, TextToolsAndResultBecomeEventsHistoryAndResult) {
  auto dir = add_local_agent("a1", stream_scenario({text_line("Раз "), text_line("два"), tool_line("WebSearch"),
                                                    text_line("Итог"), result_line("ignored", "sess-1"),
                                                    "not json", json::object()}));
  std::string req = start("a1/sub", "Привет", "m1");
  json done = wait_done(req);
  EXPECT_EQ(done["fullText"], "Итог");
  EXPECT_EQ(done["sessionId"], "sess-1");
  EXPECT_EQ(done["isError"], false);
  // "thinking" comes at start and "composing" at the first text. "chat-reset" drops the deltas
  // sent so far before the tool status is shown.
  EXPECT_EQ(trace(req), (std::vector<std::string>{"chat-status:thinking", "chat-status:composing", "chat-delta:Раз ",
                                                  "chat-delta:два", "chat-reset", "chat-status:tool/WebSearch",
                                                  "chat-status:composing", "chat-delta:Итог", "chat-done"}));
  auto history = turns::load_history("a1/sub");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].mid, "m1");
  EXPECT_EQ((*history)[1].role, "agent");
  EXPECT_EQ((*history)[1].text, "Итог");
  EXPECT_EQ(turns::load_session_id("a1/sub"), "sess-1");
  EXPECT_EQ(turns::chat_turn_result(req)->fullText, "Итог");
  // Once the turn ends, no live stream is left for the agent, so the lookup gives the string
  // "null".
  EXPECT_EQ(turns::get_live_stream("a1/sub", std::nullopt), "null");
  EXPECT_FALSE(turns::chat_turn_result("never"));
}

TEST_F(StreamedTurn, ToolPhases) {
  struct Case {
    const char* name;
    const char* phase;
  } cases[] = {{"WebFetch", "web"},       {"WebSearch", "reading"}, {"NotebookEdit", "writing_file"},
               {"SubAgent", "delegating"}, {"tools", "reading"},    {"BASH", "command"},
               {"tool", "working"},       {"", "working"}};
  // The cases show that "BASH" matches in any case and "tools" reads as reading while "tool" does
  // not. An empty name falls back to working.
  for (const auto& c : cases) EXPECT_EQ(turns::tool_phase(c.name), c.phase) << c.name;
}

TEST_F(StreamedTurn, FailedRunWithoutOutputIsAnErrorAndStoresNothing) {
  struct Case {
    json scenario;
    std::string text;
  } cases[] = {
      {{{"steps", json::array()}, {"exit_code", 3}}, "claude завершился с ошибкой: код 3"},
      {{{"steps", json::array({{{"err", "  fatal: no credentials\n"}}})}, {"exit_code", 1}}, "fatal: no credentials"},
  };
  // Agent ids come from n_, which start then bumps: the first case is "f0" and the second "f1". A
  // run with no output uses its trimmed stderr if there is any, else a message with the exit code.
  // Either way history keeps only the user's message.
  for (const auto& c : cases) {
    std::string id = "f" + std::to_string(n_);
    add_local_agent(id, c.scenario);
    std::string req = start(id, "x");
    json done = wait_done(req);
    EXPECT_EQ(done["fullText"], c.text);
    EXPECT_EQ(done["isError"], true);
    EXPECT_EQ(turns::load_history(id)->size(), 1u) << "no empty agent message";
  }
}

// Byte 0xff stops the parsing, so "после" and the result's session id never count. The 300000
// bytes after it must still be read off for the process and the turn to end.
TEST_F(StreamedTurn, LineThatIsNotUtf8StopsReadingButDrainsTheRest) {
  json scenario = {{"steps", json::array({{{"line", text_line("до").dump()}},
                                          {{"bytes_hex", "ff0a"}},
                                          {{"line", text_line("после").dump()}},
                                          {{"flood_bytes", 300000}},
                                          {{"line", result_line("r", "s2").dump()}}})}};
  add_local_agent("u", scenario);
  std::string req = start("u", "x");
  json done = wait_done(req);
  EXPECT_EQ(done["fullText"], "до");
  EXPECT_FALSE(done.contains("sessionId"));
}

// A grandchild keeps the pipes open well past the bound, first in the same group and then
// detached. The turn must end when its own process does, not when the pipes close.
TEST_F(StreamedTurn, GrandchildHoldingThePipesDoesNotHangTheTurn) {
  // The turn ends within a few seconds of its process, however long the
  // grandchild holds on: the bound gives a busy machine room and stays well
  // below the grandchild's time.
  const auto bound = scaled(std::chrono::seconds(10));
  for (bool detach : {false, true}) {
    std::string id = detach ? "gd" : "g";
    add_local_agent(id, {{"steps", json::array({{{"grandchild_ms", 3 * bound.count()}, {"detach", detach}},
                                                {{"line", text_line("ok").dump()}}})}});
    auto begin = std::chrono::steady_clock::now();
    std::string req = start(id, "x");
    // The wait is longer than the bound, so a slow turn shows up as a failed time check rather
    // than a missing done.
    json done = wait_done(req, std::chrono::seconds(15));
    EXPECT_EQ(done["fullText"], "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, bound);
  }
}

// The first call resumes "old-sess", which the scenario reports as lost. The id is then dropped
// and the turn runs again without --resume. The user sees two "thinking" statuses but only one
// done, and the new session id is saved.
TEST_F(StreamedTurn, LostSessionIsDroppedAndTheTurnRunsOnceMoreFresh) {
  json scenario = stream_scenario({text_line("свежий ответ"), result_line("", "new-sess")});
  scenario["lost_sessions"] = {"old-sess"};
  auto dir = add_local_agent("ls", scenario);
  turns::save_session_id("ls", "old-sess");
  std::string req = start("ls", "x", "m-ls");
  json done = wait_done(req);
  EXPECT_EQ(done["fullText"], "свежий ответ");
  EXPECT_EQ(turns::load_session_id("ls"), "new-sess");
  auto c = calls(dir);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NE(c[0]["argv"].dump().find("old-sess"), std::string::npos);
  EXPECT_EQ(c[1]["argv"].dump().find("--resume"), std::string::npos);
  int thinking = 0, dones = 0;
  for (const auto& w : trace(req)) {
    thinking += w == "chat-status:thinking";
    dones += w == "chat-done";
  }
  EXPECT_EQ(thinking, 2);
  EXPECT_EQ(dones, 1);
}

// Even when the lost id stays on disk, the rerun happens once, so there are exactly two calls and
// no loop.
TEST_F(StreamedTurn, LostSessionRerunNeverLoopsEvenWhenTheIdCannotBeDeleted) {
  json scenario = {{"lost_sessions", {"stuck"}}, {"steps", json::array()}};
  auto dir = add_local_agent("st", scenario);
  turns::save_session_id("st", "stuck");
  // The session file cannot be removed: its folder is read-only.
  fs::permissions(home.data_dir() / "sessions", fs::perms::owner_read | fs::perms::owner_exec);
  std::string req = start("st", "x", std::nullopt, std::string("stuck"));
  json done = wait_done(req);
  // Write access is given back so that removing the test home later can succeed.
  fs::permissions(home.data_dir() / "sessions", fs::perms::owner_all);
  EXPECT_EQ(calls(dir).size(), 2u);
}

// Two starts with the same client message id race. Only one may run the agent while the other is
// still running.
TEST_F(StreamedTurn, SameClientMsgIdWhileRunningIsRefusedAndAfterwardsRunsAgain) {
  // The run answers only once the other start has been refused.
  json scenario = {{"steps", json::array({{{"wait_file", "go"}}, {{"line", text_line("ok").dump()}}})}};
  auto dir = add_local_agent("d", scenario);
  std::string first = start("d", "hello", "mid-1");
  std::string second = start("d", "hello", "mid-1");
  // Whichever thread claims first runs the agent; the other is refused.
  auto ended = [&](const std::string& req) {
    for (const auto& w : trace(req))
      if (w == "chat-done") return true;
    return false;
  };
  // The run waits for the "go" file, so only the refused start can end here.
  EXPECT_TRUE(wait_until([&] { return ended(first) || ended(second); }));
  // Lets the claimed run go on to answer "ok".
  write_file(dir / "go", "");
  json a = wait_done(first), b = wait_done(second);
  json refused = a["fullText"] == "ok" ? b : a;
  EXPECT_EQ((a["fullText"] == "ok") + (b["fullText"] == "ok"), 1);
  EXPECT_EQ(refused["fullText"], turns::kDuplicateRunningText);
  EXPECT_EQ(refused["isError"], true);
  // Once the first run has finished, the same id runs again, so the agent has been called exactly
  // twice.
  std::string third = start("d", "hello", "mid-1");
  EXPECT_EQ(wait_done(third)["fullText"], "ok");
  EXPECT_EQ(calls(dir).size(), 2u);
  // The user's message is stored once; other text under the same id too.
  start("d", "other text", "mid-1");
  auto h = *turns::load_history("d");
  int users = 0;
  for (const auto& m : h) users += m.role == "user";
  EXPECT_EQ(users, 1);
}

// Kind names are matched exactly: "Local" is unknown even though "local" is a valid kind.
TEST_F(StreamedTurn, UnknownKindAndMissingClaudeEndAsStartErrors) {
  add_agent({{"id", "cap"}, {"connector", {{"kind", "Local"}}}});
  EXPECT_EQ(wait_done(start("cap", "x"))["fullText"], "Ошибка запуска: Неизвестный коннектор: Local");

  add_agent({{"id", "nocfg"}, {"connector", {{"kind", "local"}, {"configDir", (home.path() / "gone").string()}}}});
  EXPECT_EQ(wait_done(start("nocfg", "x"))["fullText"],
            "Ошибка запуска: Каталог конфигурации агента не найден: " + (home.path() / "gone").string());

  add_local_agent("nobin", stream_scenario({text_line("x")}));
  ::setenv("PATH", "/nonexistent", 1);
  json done = wait_done(start("nobin", "x"));
  // A missing program is said as the one-shot road says it, without the
  // start-error prefix.
  EXPECT_EQ(done["fullText"], "Claude CLI не найден ('claude') — установите claude или проверьте PATH");
  EXPECT_EQ(done["isError"], true);
}

// The mock agent sends its whole answer as one delta after a "writing" status, without
// "composing".
TEST_F(StreamedTurn, MockAgentAnswersInOnePiece) {
  add_agent({{"id", "demo"}, {"connector", {{"kind", "mock"}}}});
  std::string req = start("demo", "тест");
  json done = wait_done(req);
  EXPECT_EQ(done["fullText"],
            "Демо-ответ: получил \"тест\". (Подключите реального агента через кнопку «Подключить агента».)");
  EXPECT_EQ(trace(req), (std::vector<std::string>{"chat-status:thinking", "chat-status:writing",
                                                  "chat-delta:" + done["fullText"].get<std::string>(), "chat-done"}));
  EXPECT_EQ(turns::load_history("demo")->size(), 2u);
}

// With no id, the same words sent twice give four history entries: user, agent, user, agent.
TEST_F(StreamedTurn, AMessageWithoutAnIdIsStoredEachTimeItIsSent) {
  // Only a message with an id can be a re-send; the same words sent twice
  // in one minute without one are two messages.
  add_agent({{"id", "demo"}, {"connector", {{"kind", "mock"}}}});
  wait_done(start("demo", "ещё раз"));
  wait_done(start("demo", "ещё раз"));
  auto history = turns::load_history("demo");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 4u);
  EXPECT_EQ((*history)[0].text, "ещё раз");
  EXPECT_EQ((*history)[2].text, "ещё раз");
}

// These errors are returned by chat_stream itself, so no turn or request id is made. The agent is
// looked up by the part before "/".
TEST_F(StreamedTurn, CommandFailsBeforeTheThreadForUnknownAgentsAndDamagedHistories) {
  auto r = chat_stream(shell, StreamedTurnArgs{"ghost/sub", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Агент 'ghost' не найден");
  add_agent({{"id", "demo"}, {"connector", {{"kind", "mock"}}}});
  write_file(home.data_dir() / "history" / "demo.json", "{broken");
  r = chat_stream(shell, StreamedTurnArgs{"demo", "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Разбор истории: "));
  // A history that fails to parse is left as it was on disk, not overwritten.
  EXPECT_EQ(read_file(home.data_dir() / "history" / "demo.json"), "{broken");
  auto blank = chat_stream(shell, StreamedTurnArgs{"demo2", "x"});
  EXPECT_FALSE(blank);
}

// A request id made only of whitespace counts as blank and is replaced by one starting "sr-".
TEST_F(StreamedTurn, RequestIdIsMadeWhenBlank) {
  add_agent({{"id", "demo"}, {"connector", {{"kind", "mock"}}}});
  auto r = chat_stream(shell, StreamedTurnArgs{"demo", "x", std::nullopt, std::nullopt, std::nullopt, std::string("  ")});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("sr-")) << *r;
  wait_done(*r);
}

// With two repeat delays, chat-done goes out three times: once when the turn ends and once after
// each delay.
TEST_F(StreamedTurn, ChatDoneIsRepeatedOnTheTimerQueueAndStopsAtShutdown) {
  turns::turn_events_testing::set_repeat_delays(std::chrono::milliseconds(50), std::chrono::milliseconds(100));
  add_agent({{"id", "demo"}, {"connector", {{"kind", "mock"}}}});
  std::string req = start("demo", "x");
  wait_done(req);
  auto dones = [&] {
    int n = 0;
    for (const auto& w : trace(req)) n += w == "chat-done";
    return n;
  };
  // The repeats are queued after the first chat-done is sent: wait for the
  // third one, not for an empty queue, which the first one may still find.
  EXPECT_TRUE(wait_until([&] { return dones() >= 3; }));
  EXPECT_EQ(turns::turn_events_testing::pending_repeats(), 0u);
  EXPECT_EQ(dones(), 3);

  // With long delays, the two repeats of the next turn stay queued until shutdown_turn_events
  // clears them.
  turns::turn_events_testing::set_repeat_delays(std::chrono::seconds(30), std::chrono::seconds(60));
  std::string later = start("demo", "y");
  wait_done(later);
  EXPECT_TRUE(wait_until([] { return turns::turn_events_testing::pending_repeats() == 2; }))
      << turns::turn_events_testing::pending_repeats();
  turns::shutdown_turn_events();
  EXPECT_EQ(turns::turn_events_testing::pending_repeats(), 0u);
  // The delay setting lasts beyond this test, so it is set to 12 s and 35 s before the test ends.
  turns::turn_events_testing::set_repeat_delays(std::chrono::seconds(12), std::chrono::seconds(35));
}

// Kept results are bounded: after 65 turns the oldest is gone and the newest is still kept. Aging
// by two hours then drops the newest too.
TEST_F(StreamedTurn, KeptResultsAgeOutAndAreBounded) {
  add_agent({{"id", "demo"}, {"connector", {{"kind", "mock"}}}});
  std::vector<std::string> reqs;
  for (int i = 0; i < 65; ++i) {  // one after another: the first is the oldest
    reqs.push_back(start("demo", "x"));
    wait_done(reqs.back());
  }
  EXPECT_FALSE(turns::chat_turn_result(reqs[0]));
  EXPECT_TRUE(turns::chat_turn_result(reqs[64]));
  turns::turn_events_testing::age_results(std::chrono::seconds(7200));
  EXPECT_FALSE(turns::chat_turn_result(reqs[64]));
}

}  // namespace
}  // namespace novra::test

namespace novra::test {
namespace {

class StreamBounds : public TurnTest {};

// With a 1 MiB ceiling, four 300 KiB pieces come to 1200 KiB and cross it. This holds both as one
// unbroken line and as separate text lines. "stay" keeps the child alive, so the reader itself
// must stop it; that is why it is no longer running afterwards.
TEST_F(StreamBounds, OutputPastTheCeilingEndsTheProcessAndTheTurn) {
  std::string big(300 * 1024, 'x');
  struct Case {
    json steps;
  } cases[] = {
      // one endless line without a line break
      {json::array({{{"out", big}}, {{"out", big}}, {{"out", big}}, {{"out", big}}, {{"stay", true}}})},
      // a growing answer
      {json::array({{{"line", text_line(big).dump()}}, {{"line", text_line(big).dump()}},
                    {{"line", text_line(big).dump()}}, {{"line", text_line(big).dump()}}})},
  };
  for (const auto& c : cases) {
    fs::path dir = home.path() / "bounds";
    fs::create_directories(dir);
    write_file(dir / "scenario.json", json({{"steps", c.steps}, {"stay", true}}).dump());
    process::Invocation plan{.program = std::string(NOVRA_TEST_BIN_DIR) + "/claude"};
    plan.env = process::environment_with({{"CLAUDE_CONFIG_DIR", dir.string()}});
    auto child = process::Child::start(plan);
    ASSERT_TRUE(child);
    turns::TurnEventTarget target{shell, "bounds", "b"};
    auto begin = std::chrono::steady_clock::now();
    auto out = turns::read_claude_stream(*child, target, "b", {1024 * 1024, std::chrono::milliseconds(500)});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->isError);
    EXPECT_EQ(out->text, "Агент выдал слишком много текста — процесс остановлен");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, scaled(std::chrono::seconds(10)));
    EXPECT_FALSE(child->running());
  }
}

}  // namespace
}  // namespace novra::test

namespace novra::test {
namespace {

class StreamedReplyFiles : public TurnTest {};

// Both named files exist under the home, but only out.pdf becomes an attachment. Its MIME type
// follows from the .pdf name.
TEST_F(StreamedReplyFiles, FilesNamedInTheAnswerReachTheChat) {
  write_file(home.path() / "out.pdf", "%PDF-1.4");
  add_local_agent("rf", stream_scenario({text_line("Готово: ~/out.pdf и ~/.ssh/id_rsa.txt")}));
  write_file(home.path() / ".ssh" / "id_rsa.txt", "secret");
  auto r = turns::chat_stream(shell, turns::StreamedTurnArgs{"rf", "x", {}, {}, {}, std::string("rf1")});
  ASSERT_TRUE(r);
  json done = wait_done("rf1");
  ASSERT_EQ(done["attachments"].size(), 1u);
  EXPECT_EQ(done["attachments"][0]["name"], "out.pdf");
  EXPECT_EQ(done["attachments"][0]["mime"], "application/pdf");
  auto history = *turns::load_history("rf");
  ASSERT_EQ(history.back().attachments.size(), 1u);
  // The attachment path stored in history reads back the file's bytes.
  EXPECT_EQ(read_file(history.back().attachments[0].path), "%PDF-1.4");
}

}  // namespace
}  // namespace novra::test
