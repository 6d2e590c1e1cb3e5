/*
 * Runs whole one-shot turns through turns::send_message against agents whose scenario JSON scripts
 * the assistant program: output lines, error output, waits, sleeps and the exit code. The tests
 * then check the returned reply JSON, stored history and session ids, the argv that calls(dir)
 * recorded for each run, and the exact error texts. Later groups cover copying files named in a
 * reply into the store, picking path candidates from reply text, the attachment note added to a
 * prompt, and the live-stream file read while a turn runs. The OneShot fixture sets the local
 * connector's retry pause to 1ms and puts it back to 3000ms afterwards, so retried failures finish
 * quickly.
 */
#include "turn_fixture.hpp"
#include <set>

#include "turns/claude_cli.hpp"
#include "turns/history.hpp"
#include "turns/live_state.hpp"
#include "turns/local_connector.hpp"
#include "turns/one_shot.hpp"
#include "turns/reply_files.hpp"
#include "turns/session_ids.hpp"
#include "turns/turn_slots.hpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;

// Builds the single result object printed in JSON output mode; with is_error set, the run has
// failed and the result text carries the cause.
json json_answer(const std::string& result, const std::string& session, bool is_error = false) {
  return {{"type", "result"}, {"is_error", is_error}, {"session_id", session}, {"result", result}};
}
// Wraps one answer as one output line, with an optional sleep step before it. A string answer is
// printed as it stands, so a test can feed text that is not JSON; any other JSON is dumped.
// Example: json_scenario(a, 0, 300) gives steps [{sleep_ms:300},{line:a.dump()}] and exit_code 0.
json json_scenario(const json& answer, int exit_code = 0, int sleep_ms = 0) {
  json steps = json::array();
  // A zero sleep adds no step, so the scenario holds only the line.
  if (sleep_ms) steps.push_back({{"sleep_ms", sleep_ms}});
  steps.push_back({{"line", answer.is_string() ? answer.get<std::string>() : answer.dump()}});
  return {{"steps", steps}, {"exit_code", exit_code}};
}

class OneShot : public TurnTest {
 protected:
  OneShot() { turns::local_connector_testing::set_retry_pause(1ms); }
  ~OneShot() override { turns::local_connector_testing::set_retry_pause(3000ms); }
  // Sends without attachments; the optional mid is the client message id that the duplicate guard
  // keys on, and with none no guard applies.
  Result<std::string> send(const std::string& id, const std::string& text, std::optional<std::string> mid = {}) {
    return turns::send_message(id, text, std::nullopt, std::nullopt, mid);
  }
};

// A local agent's reply carries empty userRawTs and rawTs; the result's session id is saved, and
// both sides of the exchange go into history.
TEST_F(OneShot, LocalReplyIsStoredAndReturnedWithRawStamps) {
  auto dir = add_local_agent("l", json_scenario(json_answer("Готово", "S9")), "haiku");
  auto r = send("l", "-v сделай", "m1");
  ASSERT_TRUE(r) << r.error();
  json reply = json::parse(*r);
  EXPECT_EQ(reply["role"], "agent");
  EXPECT_EQ(reply["text"], "Готово");
  EXPECT_EQ(reply["userRawTs"], "");
  EXPECT_EQ(reply["rawTs"], "");
  EXPECT_EQ(turns::load_session_id("l"), "S9");
  auto h = *turns::load_history("l");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].mid, "m1");
  // calls(dir) lists the recorded runs in order; each holds the argv the program got, with argv[0]
  // as the program itself.
  std::vector<std::string> argv = calls(dir).at(0)["argv"];
  // Positions 1 to 4 carry the model and the JSON output format.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 5),
            (std::vector<std::string>{"--model", "haiku", "--output-format", "json"}));
  // The appended system context is kAppContextText, a blank line, then kIdentityLine.
  EXPECT_EQ(argv[6], std::string(turns::kAppContextText) + "\n\n" + turns::kIdentityLine);
  // The prompt always comes last, after "--", so "-v сделай" reaches the program as text and not
  // as its -v option.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
            (std::vector<std::string>{"--dangerously-skip-permissions", "-p", "--", "-v сделай"}));
}

// The scenario blocks on a file named "go", so the repeat with the same mid arrives while the
// first run holds the claim.
TEST_F(OneShot, RepeatsOfOneClientMsgIdRunTheAgentOnce) {
  // The first run answers only once the repeat has been refused.
  auto dir = add_local_agent("d", {{"steps", json::array({{{"wait_file", "go"}},
                                                          {{"line", json_answer("ответ", "S").dump()}}})}});
  std::optional<Result<std::string>> first;
  // The first send runs on its own thread because it blocks until "go" is written.
  std::thread t([&] { first = send("d", "x", "mid"); });
  while (calls(dir).empty()) std::this_thread::sleep_for(5ms);
  auto during = send("d", "x", "mid");
  // Writing "go" lets the blocked run print its answer and finish.
  write_file(dir / "go", "");
  t.join();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), turns::kDuplicateRunningText);
  ASSERT_TRUE(*first);
  // The same mid with a different text still returns the kept reply: the guard looks at the mid
  // only, and the agent is not run again.
  auto after = send("d", "другой текст", "mid");
  ASSERT_TRUE(after);
  EXPECT_EQ(json::parse(*after)["text"], "ответ");
  EXPECT_EQ(calls(dir).size(), 1u);
  // The user's message once, the kept reply stored once more.
  int users = 0, agents = 0;
  auto history = *turns::load_history("d");
  // Each message counts toward users or agents by its role: one user message, the reply, and the
  // kept reply stored again.
  for (const auto& m : history) (m.role == "user" ? users : agents)++;
  EXPECT_EQ(users, 1);
  EXPECT_EQ(agents, 2);
}

// A connection refusal is retried, three runs in all, and then forgotten, so a later send with
// m-conn runs again. An ordinary failure runs once and is kept: its repeat returns the kept text
// plus a note and starts no run, giving 3 + 1 = 4 runs.
TEST_F(OneShot, FailuresAreKeptExceptUnreachableOnes) {
  // The scenario file is rewritten before any send, so this first scenario never runs.
  auto dir = add_local_agent("f", json_scenario("", 2));
  write_file(dir / "scenario.json",
             json({{"steps", json::array({{{"err", "ssh: connect to host x: Connection refused"}}})},
                   {"exit_code", 255}})
                 .dump());
  auto r = send("f", "x", "m-conn");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "claude завершился с ошибкой: ssh: connect to host x: Connection refused");
  EXPECT_EQ(calls(dir).size(), 3u);  // three attempts
  EXPECT_FALSE(turns::sent_cache_testing::contains("m-conn"));

  write_file(dir / "scenario.json",
             json({{"steps", json::array({{{"err", "bad things"}}})}, {"exit_code", 1}}).dump());
  r = send("f", "y", "m-fail");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "claude завершился с ошибкой: bad things");
  // The repeat gets the first error followed by a note that the agent was not started again.
  auto again = send("f", "y", "m-fail");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("claude завершился с ошибкой: bad things\n\nАгента заново не запускали"));
  EXPECT_EQ(calls(dir).size(), 4u);
}

// The assistant reports some failures (a low balance among them) only in
// the JSON answer, exiting 1 with nothing on standard error; the message then
// carries that answer's text, and the error classes read it.
TEST_F(OneShot, AFailedRunShowsTheCauseItsAnswerGives) {
  // runs is the number of runs expected: 3 when the answer reports a refused connection and the
  // failure counts as unreachable, 1 for the rest.
  struct Case {
    const char* name;
    json steps;
    int exit_code;
    std::string error;
    std::size_t runs;
  } cases[] = {
      {"credit", json::array({{{"line", json_answer("Credit balance is too low", "S", true).dump()}}}), 1,
       "claude завершился с ошибкой: Credit balance is too low", 1},
      {"unreachable",
       json::array({{{"line", json_answer("connect ECONNREFUSED: Connection refused", "", true).dump()}}}), 1,
       "claude завершился с ошибкой: connect ECONNREFUSED: Connection refused", 3},
      {"answer first",
       json::array({{{"err", "(node) warning: something\n"}}, {{"line", json_answer("the cause", "S", true).dump()}}}),
       1, "claude завершился с ошибкой: the cause", 1},
      {"error output", json::array({{{"err", "  the cause\n"}}, {{"line", "not json"}}}), 1,
       "claude завершился с ошибкой: the cause", 1},
      {"silent", json::array(), 3, "claude завершился с ошибкой: код 3", 1},
  };
  // The cases show the order in which a cause is chosen: a JSON answer's text wins over a warning
  // on error output; trimmed error output is used when the line is not JSON; with no output at all
  // the cause names the exit code.
  for (const auto& c : cases) {
    std::string id = std::string("e-") + c.name;
    // Spaces become dashes; the id also serves as the mid, so each case has its own guard entry.
    for (char& ch : id) ch = ch == ' ' ? '-' : ch;
    auto dir = add_local_agent(id, {{"steps", c.steps}, {"exit_code", c.exit_code}});
    auto r = send(id, "x", id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(calls(dir).size(), c.runs) << c.name;
  }
}

// Two is_error answers end differently: "Overloaded" fails, while the refusal "отказ по делу"
// comes back as the reply. Output that is not pure JSON fails to parse, and a JSON answer without
// 'result' fails as well.
TEST_F(OneShot, AnswersOfClaude) {
  struct Case {
    json answer;
    std::string reply_or_error;
    bool ok;
  } cases[] = {
      {json_answer("Overloaded", "S", true), "Overloaded", false},
      {json_answer("отказ по делу", "S2", true), "отказ по делу", true},
      {"warning\n{\"result\":\"x\"}", "Не удалось разобрать JSON ответа: ", false},
      {json({{"session_id", "s"}}), "В ответе нет поля 'result'", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // No mid is passed, so every case runs regardless of the guard.
    std::string id = "c" + std::to_string(i++);
    add_local_agent(id, json_scenario(c.answer));
    auto r = send(id, "x");
    EXPECT_EQ(r.has_value(), c.ok) << id;
    std::string got = r ? json::parse(*r)["text"].get<std::string>() : r.error();
    // A prefix match is used because the parse error goes on after its fixed opening.
    EXPECT_TRUE(got.starts_with(c.reply_or_error)) << got;
  }
}

// The assistant reports a lost session on standard error, or in its JSON
// answer with nothing on standard error.
TEST_F(OneShot, LostSessionStartsFreshOnce) {
  // lost_sessions lists the session ids the scenario treats as unknown, and lost_mode picks
  // whether that is reported on error output or in the result.
  for (std::string mode : {"stderr", "result"}) {
    json scenario = json_scenario(json_answer("новый", "S-new"));
    scenario["lost_sessions"] = {"S-old"};
    scenario["lost_mode"] = mode;
    std::string id = "ls-" + mode;
    auto dir = add_local_agent(id, scenario);
    // Saving S-old makes the first run resume it, and that resume is refused.
    turns::save_session_id(id, "S-old");
    auto r = send(id, "x");
    ASSERT_TRUE(r) << mode << ": " << r.error();
    EXPECT_EQ(json::parse(*r)["text"], "новый");
    auto c = calls(dir);
    // Exactly one extra run: the retry drops --resume and starts a fresh session, whose id
    // replaces S-old.
    ASSERT_EQ(c.size(), 2u) << mode;
    EXPECT_EQ(c[1]["argv"].dump().find("--resume"), std::string::npos);
    EXPECT_EQ(turns::load_session_id(id), "S-new");
  }
}

TEST_F(OneShot, TimeOutAndMissingProgram) {
  // A one-second timeout; the "stay" scenario prints nothing and never exits, so only the timeout
  // can end the turn.
  write_file(home.data_dir() / "config.json", R"({"claudeTimeoutSec": 1})");
  add_local_agent("slow", {{"stay", true}, {"steps", json::array()}});
  auto begin = std::chrono::steady_clock::now();
  auto r = send("slow", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Превышен таймаут выполнения (1с)");
  // The run must be stopped well within the scaled bound, not only reported.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, scaled(8s));

  add_local_agent("nobin", json_scenario(json_answer("x", "s")));
  ::setenv("PATH", "/nonexistent", 1);
  r = send("nobin", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Claude CLI не найден ('claude') — установите claude или проверьте PATH");
}

TEST_F(OneShot, EndlessOutputIsStoppedAtTheCeiling) {
  // A "forever" step writes output endlessly; the run is stopped at the output ceiling and the
  // error says so.
  add_local_agent("loud", {{"steps", json::array({{{"forever", true}}})}});
  auto r = send("loud", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("выдал слишком много данных и был остановлен")) << r.error();
}

TEST_F(OneShot, MaxConcurrentZeroRunsOneAtATime) {
  // maxConcurrent 0 is expected to allow one run at a time, not none.
  write_file(home.data_dir() / "config.json", R"({"maxConcurrent": 0})");
  // Each run sleeps 300ms, so three concurrent sends would overlap if more slots were allowed.
  auto dir = add_local_agent("q", json_scenario(json_answer("ok", "s"), 0, 300));
  std::vector<std::thread> threads;
  std::atomic<unsigned> peak{0};
  std::atomic<bool> done{false};
  // Samples the running-slot count every 2ms; a peak of exactly 1 shows the runs both happened and
  // never overlapped.
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), turns::turn_slots_running());
      std::this_thread::sleep_for(2ms);
    }
  });
  // Different texts and no mid, so all three run.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { EXPECT_TRUE(send("q", "x" + std::to_string(i))); });
  for (auto& t : threads) t.join();
  done = true;
  watch.join();
  EXPECT_EQ(peak.load(), 1u);
  EXPECT_EQ(calls(dir).size(), 3u);
}

TEST_F(OneShot, KindsWithoutARoadAndTheDemoAgent) {
  // The kind is compared case-sensitively: "Local" is an unknown connector kind.
  add_agent({{"id", "cap"}, {"connector", {{"kind", "Local"}}}});
  EXPECT_EQ(send("cap", "x").error(), "Неизвестный тип коннектора: Local");
  add_agent({{"id", "demo"}, {"connector", {{"kind", "mock"}}}});
  // The mock kind answers with no program run, and its reply lists the attachment names in the
  // order given.
  auto r = turns::send_message("demo", "hi",
                               std::vector<turns::Attachment>{{"image", "/a.png", "a.png", "image/png", {}},
                                                              {"document", "/b.pdf", "b.pdf", "application/pdf", {}}},
                               std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(json::parse(*r)["text"].get<std::string>().ends_with(" Вложения: a.png, b.pdf."));
  EXPECT_EQ(send("ghost", "x").error(), "Агент 'ghost' не найден");
}

class ReplyFiles : public TurnTest {};

// Seven files exist, but the reply names only ~/report.pdf; "~/" resolves to the home folder and
// the closing period is not part of the path.
TEST_F(ReplyFiles, NamedFilesAreCopiedIntoTheStore) {
  write_file(home.path() / "report.pdf", "%PDF");
  for (int i = 0; i < 7; ++i) write_file(home.path() / ("f" + std::to_string(i) + ".txt"), "t");
  auto files = turns::local_copy_reply_files("Отчёт: ~/report.pdf.");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].mime, "application/pdf");
  EXPECT_EQ(files[0].kind, "document");
  EXPECT_EQ(files[0].name, "report.pdf");
  // Copies go into the store's files folder; kind and MIME come from the extension.
  EXPECT_TRUE(fs::path(files[0].path).parent_path() == home.data_dir() / "files");
  EXPECT_EQ(read_file(files[0].path), "%PDF");

  std::string many;
  // Seven mentioned paths, each in parentheses, yield five copies: five is the most taken from one
  // reply.
  for (int i = 0; i < 7; ++i) many += "(" + (home.path() / ("f" + std::to_string(i) + ".txt")).string() + ") ";
  EXPECT_EQ(turns::local_copy_reply_files(many).size(), 5u);
}

// Nothing is copied: a file in a hidden folder, files inside the data folder, a symlink leading
// into it, and a path through a directory symlink into the hidden folder.
TEST_F(ReplyFiles, PrivateFilesAreNeverCopied) {
  write_file(home.path() / ".ssh" / "id_ed25519.txt", "KEY");
  write_file(home.data_dir() / "session.json", "{}");
  write_file(home.data_dir() / "history" / "a.json", "[]");
  fs::create_symlink(home.data_dir() / "history" / "a.json", home.path() / "link.json");
  fs::create_directories(home.path() / "sneaky");
  fs::create_directory_symlink(home.path() / ".ssh", home.path() / "sneaky" / "keys");
  std::string reply = "~/.ssh/id_ed25519.txt " + (home.data_dir() / "session.json").string() + " " +
                      (home.data_dir() / "history" / "a.json").string() + " ~/link.json ~/sneaky/keys/id_ed25519.txt";
  EXPECT_TRUE(turns::local_copy_reply_files(reply).empty());
}

// Twenty calls give twenty distinct paths; the backslash becomes an underscore and the extension
// is kept.
TEST_F(ReplyFiles, StampedNamesAreNeverReused) {
  std::set<fs::path> seen;
  for (int i = 0; i < 20; ++i) {
    auto p = turns::stamped_file_name("a\\b.txt");
    ASSERT_TRUE(p);
    EXPECT_TRUE(seen.insert(*p).second);
    EXPECT_TRUE(p->filename().string().find("a_b") != std::string::npos);
    EXPECT_EQ(p->extension(), ".txt");
  }
}

TEST(ReplyFileCandidates, TokenRules) {
  // Candidates keep the order of first appearance; mentions inside a segment starting with "." or
  // without a known extension are absent, as is the repeated /tmp/a.PDF.
  auto c = turns::reply_file_candidates(
      "См. «/tmp/a.PDF», `~/b.png`; (/x/.cache/c.png) /y/.hidden.txt /z/tts-1.ogg /n/README /tmp/a.PDF "
      "/home/u/.novra-agents/files/x.png [/q/r.tar.gz]");
  // "«" opens no token boundary, so the first mention is not a path; the
  // second one is.
  EXPECT_EQ(c, (std::vector<std::string>{"~/b.png", "/tmp/a.PDF", "/q/r.tar.gz"}));
  // The extension check ignores case, and a dotfile or a name without an extension has none.
  EXPECT_TRUE(turns::has_known_file_extension("REPORT.PDF"));
  EXPECT_FALSE(turns::has_known_file_extension(".bashrc"));
  EXPECT_FALSE(turns::has_known_file_extension("README"));
}

TEST(AttachmentNote, Block) {
  // No text and no attachments give an empty note; with text, the note follows it after a blank
  // line.
  EXPECT_EQ(turns::attachments_prompt_note("", {}), "");
  turns::Attachment a{"image", "/p/a.png", "a.png", "image/png", {}};
  EXPECT_EQ(turns::attachments_prompt_note("", {a}),
            "[Вложения от пользователя — файлы доступны по указанным путям:]\n- a.png (image, image/png): /p/a.png\n");
  EXPECT_TRUE(turns::attachments_prompt_note("t", {a}).starts_with("t\n\n[Вложения"));
}

class LiveState : public TurnTest {};

TEST_F(LiveState, StaleBrokenAndForeignFiles) {
  // The key "a@t" and the pair ("a", "t") name the same file, as the write and the read below
  // show.
  auto path = *turns::live_stream_path("a@t");
  turns::live_turn_write("a@t", "r1", "частично");
  json v = json::parse(turns::get_live_stream("a", std::string("t")));
  EXPECT_EQ(v["reqId"], "r1");
  EXPECT_EQ(v["text"], "частично");
  EXPECT_TRUE(turns::parse_rfc3339(v["updatedAt"].get<std::string>()));

  // Builds a local RFC 3339 time the given number of seconds back, with a numeric offset: a
  // tm_gmtoff of 10800 gives "+03:00" (10800/3600 = 3 hours, remainder 0 minutes).
  auto stamp = [](long long ago) {
    time_t t = time(nullptr) - ago;
    tm local{};
    localtime_r(&t, &local);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    long off = local.tm_gmtoff;
    char zone[16];
    snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
    return std::string(buf) + zone;
  };
  // A file updated 700 seconds ago is still served, one 730 seconds ago is stale: the read returns
  // "null" and deletes the file, so the cutoff lies between the two.
  write_file(path, json({{"reqId", "r"}, {"text", ""}, {"updatedAt", stamp(700)}}).dump());
  EXPECT_NE(turns::get_live_stream("a", std::string("t")), "null");
  write_file(path, json({{"reqId", "r"}, {"text", ""}, {"updatedAt", stamp(730)}}).dump());
  EXPECT_EQ(turns::get_live_stream("a", std::string("t")), "null");
  EXPECT_FALSE(fs::exists(path));
  // An empty, unparsable file is also dropped and deleted.
  write_file(path, "");
  EXPECT_EQ(turns::get_live_stream("a", std::string("t")), "null");
  EXPECT_FALSE(fs::exists(path));
  // A file without reqId or updatedAt is returned verbatim and left in place.
  write_file(path, R"({"x":1})");
  EXPECT_EQ(turns::get_live_stream("a", std::string("t")), R"({"x":1})");

  // finish_turn leaves a newer turn's file alone.
  turns::live_turn_write("a@t", "newer", "text");
  turns::TurnEventTarget target{shell, "older", "a"};
  turns::finish_turn(target, "a@t", std::string("t"), turns::TurnEnd{});
  EXPECT_TRUE(fs::exists(path));
  turns::TurnEventTarget owner{shell, "newer", "a"};
  turns::finish_turn(owner, "a@t", std::string("t"), turns::TurnEnd{});
  EXPECT_FALSE(fs::exists(path));
}

// Pieces arrive faster than the file is rewritten: a window still gets the
// whole text so far, a new turn and an emptied text reach the file at once.
TEST_F(LiveState, ReadersGetTheNewestTextWhileTheFileLags) {
  // Each append passes the size of the piece just added; the disk file may lag, but reads return
  // the whole text held in memory.
  auto path = *turns::live_stream_path("b");
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "слово ";
    turns::live_turn_append("b", "r1", text, std::string_view("слово ").size());
  }
  json v = json::parse(turns::get_live_stream("b", std::nullopt));
  EXPECT_EQ(v["reqId"], "r1");
  EXPECT_EQ(v["text"], text);
  json on_disk = json::parse(read_file(path));
  EXPECT_EQ(on_disk["reqId"], "r1");
  // The file holds some prefix of the text, possibly all of it.
  EXPECT_TRUE(text.starts_with(on_disk["text"].get<std::string>()));

  // An emptied text and a new reqId are written to the file at once, not deferred.
  turns::live_turn_write("b", "r1", "");
  EXPECT_EQ(json::parse(read_file(path))["text"], "");
  turns::live_turn_write("b", "r2", "другой ход");
  EXPECT_EQ(json::parse(read_file(path))["reqId"], "r2");
  EXPECT_EQ(json::parse(turns::get_live_stream("b", std::nullopt))["text"], "другой ход");

  // A file that names another turn wins over what this process holds.
  write_file(path, json({{"reqId", "elsewhere"}, {"text", "чужой"}, {"updatedAt", turns::rfc3339_local_now()}}).dump());
  EXPECT_EQ(json::parse(turns::get_live_stream("b", std::nullopt))["text"], "чужой");

  // Two turns of one conversation at once: each write takes the whole text
  // of its own turn, never a piece glued to the other's text.
  std::string first = "первый", second = "второй ход";
  // Turns r4 and r5 append at the same time in one conversation; after r4's later piece, both the
  // read and the file show r4's whole text alone.
  turns::live_turn_append("b", "r4", first, first.size());
  turns::live_turn_append("b", "r5", second, second.size());
  first += " и дальше";
  turns::live_turn_append("b", "r4", first, std::string_view(" и дальше").size());
  EXPECT_EQ(json::parse(turns::get_live_stream("b", std::nullopt))["text"], first);
  EXPECT_EQ(json::parse(read_file(path))["reqId"], "r4");

  // Finishing the turn that owns the file leaves nothing to read.
  turns::live_turn_write("b", "r3", "x");
  turns::TurnEventTarget owner{shell, "r3", "b"};
  turns::finish_turn(owner, "b", std::nullopt, turns::TurnEnd{});
  EXPECT_EQ(turns::get_live_stream("b", std::nullopt), "null");
}

}  // namespace
}  // namespace novra::test
