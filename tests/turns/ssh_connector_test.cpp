// Agents on another machine: the remote command, and whole turns through a
// real sshd on 127.0.0.1 running the stand-in claude.
#include "turn_fixture.hpp"

#include <fstream>
#include <iterator>

#include "agents/ssh_hosts.hpp"
#include "bridge/neighbours.hpp"
#include "model/printed_text.hpp"
#include "support/ssh_rig.hpp"
#include "turns/claude_cli.hpp"
#include "turns/history.hpp"
#include "turns/local_connector.hpp"
#include "turns/one_shot.hpp"
#include "turns/session_ids.hpp"
#include "turns/ssh_connector.hpp"
#include "turns/ssh_transfer.hpp"
#include "turns/turn_keys.hpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;
using turns::SshTokenSource;

// The command as the fixed template with its placeholders filled in order
// (valid only for values without placeholder sequences).
std::string template_command(const std::string& head, const std::string& cfg, const std::string& model,
                             const std::string& text, const std::string& resume) {
  // The expected remote command: head supplies the token, env sets the config folder, proxies and
  // PATH, and the remote program gets fixed flags with placeholders to fill.
  std::string cmd = head +
                    "CLAUDE_CONFIG_DIR={cfg} HTTPS_PROXY=http://127.0.0.1:1091 HTTP_PROXY=http://127.0.0.1:1091 "
                    "ALL_PROXY=socks5h://127.0.0.1:1081 NO_PROXY=localhost,127.0.0.1 "
                    "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin /opt/homebrew/bin/claude "
                    "--model {model} --output-format json --append-system-prompt {appctx}{resume} "
                    "--dangerously-skip-permissions -p -- {text}";
  // Replaces each occurrence of key and goes on searching after the inserted value, so a value is
  // never scanned for its own key. Example: filling "{text}" with "'a'" at position p resumes at p
  // + 3.
  auto put = [&](const std::string& key, const std::string& value) {
    for (auto at = cmd.find(key); at != std::string::npos; at = cmd.find(key, at + value.size()))
      cmd.replace(at, key.size(), value);
  };
  // Values are filled in order cfg, model, appctx, resume, text, each quoted for the shell except
  // resume, which callers pass already formatted, e.g. " --resume 'S1'".
  put("{cfg}", shell_quote(cfg));
  put("{model}", shell_quote(model));
  put("{appctx}", shell_quote(turns::kAppContextText));
  put("{resume}", resume);
  put("{text}", shell_quote(text));
  return cmd;
}

std::string lower_ascii(std::string s) {
  // The cast to unsigned char keeps bytes above 127 valid arguments for std::tolower.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(SshCommand, MatchesTheTemplateAndNeverRescansValues) {
  // Three token sources: none, a secret read on standard input, and a path to a token file on the
  // remote machine, with a space in it.
  SshTokenSource none, local{SshTokenSource::Kind::stdin_line, "secret"},
      remote{SshTokenSource::Kind::remote_file, "/r/tok en"};
  EXPECT_EQ(turns::ssh_remote_command(none, "/cfg", "sonnet", "hi", std::nullopt),
            template_command("env ", "/cfg", "sonnet", "hi", ""));
  // With stdin_line the remote shell reads the token into TOK itself, so the secret never appears
  // in the command; an empty model is still passed as '' and a folder with a space is quoted.
  EXPECT_EQ(turns::ssh_remote_command(local, "/c d", "", "it's", std::string("S1")),
            template_command("IFS= read -r TOK; env CLAUDE_CODE_OAUTH_TOKEN=\"$TOK\" ", "/c d", "", "it's",
                             " --resume 'S1'"));
  // With remote_file the token is read by cat on the far side, its path quoted and its errors
  // discarded.
  EXPECT_EQ(turns::ssh_remote_command(remote, "/cfg", "m", "", std::nullopt),
            template_command("env CLAUDE_CODE_OAUTH_TOKEN=\"$(cat '/r/tok en' 2>/dev/null)\" ", "/cfg", "m", "", ""));
  EXPECT_EQ(turns::ssh_remote_command(local, "/cfg", "m", "x", std::nullopt).find("secret"), std::string::npos);

  // A folder or model holding a placeholder stays inside its own quotes.
  std::string cmd = turns::ssh_remote_command(none, "/x{text}", "{text}", "'; touch pwn; '", std::nullopt);
  EXPECT_NE(cmd.find("CLAUDE_CONFIG_DIR='/x{text}' "), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("--model '{text}' "), std::string::npos) << cmd;
  EXPECT_TRUE(cmd.ends_with(" -p -- ''\\''; touch pwn; '\\'''")) << cmd;
  // The streamed command, too, ends with the prompt after "--".
  EXPECT_TRUE(turns::ssh_stream_command(none, "/cfg", "m", "-v", std::string("S1"))
                  .ends_with(" --output-format stream-json --verbose --dangerously-skip-permissions --resume 'S1' "
                             "-p -- '-v'"));
  // The office rules, when given, join the system prompt, quoted.
  EXPECT_TRUE(turns::ssh_stream_command(none, "/cfg", "m", "x", std::nullopt, std::string("it's rules"))
                  .ends_with(" --dangerously-skip-permissions --append-system-prompt 'it'\\''s rules' -p -- 'x'"));
}

class SshTurn : public TurnTest {
 protected:
  // Shell code the remote side runs before every command.
  virtual std::string remote_prelude() const { return {}; }
  // Starts an SSH rig under the test home with an optional remote prelude, puts its ssh on PATH,
  // points the remote program to the one in the test build's bin folder, and empties
  // sshRemoteOauthTokenPath so runs carry no token unless a test sets one.
  void SetUp() override {
    auto rig = SshRig::start({.dir = home.path() / "rig", .remote_prelude = remote_prelude()});
    ASSERT_TRUE(rig) << rig.error();
    rig_ = std::move(*rig);
    rig_->use_on_path();
    turns::ssh_connector_testing::set_remote_claude(std::string(NOVRA_TEST_BIN_DIR) + "/claude");
    turns::ssh_connector_testing::set_retry_pause(1ms);
    write_file(home.data_dir() / "config.json", R"({"sshRemoteOauthTokenPath": ""})");
  }
  // Restores the remote program path and retry pause that SetUp changed, then stops the rig.
  void TearDown() override {
    turns::ssh_connector_testing::set_remote_claude("/opt/homebrew/bin/claude");
    turns::ssh_connector_testing::set_retry_pause(3000ms);
    rig_.reset();
  }
  // Makes a per-agent folder holding scenario.json; the same folder is passed as
  // CLAUDE_CONFIG_DIR, as the first test checks, and calls(cfg) reads the runs recorded for it.
  fs::path add_ssh_agent(const std::string& id, const json& scenario, json connector = json::object()) {
    fs::path cfg = home.path() / ("remote-cfg-" + id);
    fs::create_directories(cfg);
    write_file(cfg / "scenario.json", scenario.dump());
    json c = {{"kind", "ssh"},
              {"configDir", cfg.string()},
              {"host", rig_->host()},
              {"port", rig_->port()},
              {"user", rig_->user()},
              {"keyPath", rig_->client_key().string()}};
    // Overrides replace defaults key by key, e.g. {"port", 1} or a different keyPath.
    for (auto& [k, v] : connector.items()) c[k] = v;
    add_agent({{"id", id}, {"model", "opus"}, {"connector", c}});
    return cfg;
  }
  // Same shape as a successful JSON answer: one result line, exit code 0.
  static json json_scenario(const std::string& result, const std::string& session) {
    json answer = {{"type", "result"}, {"is_error", false}, {"session_id", session}, {"result", result}};
    return {{"steps", json::array({{{"line", answer.dump()}}})}, {"exit_code", 0}};
  }
  // Set in SetUp and reset in TearDown; n_ numbers request and agent ids so each stays unique
  // within a test.
  std::unique_ptr<SshRig> rig_;
  int n_ = 0;
};

TEST_F(SshTurn, OneShotReachesClaudeWithTheMessageUnchanged) {
  auto cfg = add_ssh_agent("s", json_scenario("Готово", "S1"));
  // Quotes, $(...), backticks and placeholder-like braces must reach the program byte for byte,
  // which shows the remote shell expanded nothing.
  std::string text = "it's $(id) `id` {cfg} {text} \"q\"";
  auto r = turns::send_message("s", text, std::nullopt, std::nullopt, std::string("m1"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::parse(*r)["text"], "Готово");
  EXPECT_EQ(turns::load_session_id("s"), "S1");
  auto seen = calls(cfg);
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> argv = seen[0]["argv"];
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()), (std::vector<std::string>{"-p", "--", text}));
  EXPECT_EQ(seen[0]["env"]["CLAUDE_CONFIG_DIR"], cfg.string());
  // The token variable is either absent or empty.
  EXPECT_FALSE(seen[0]["env"].contains("CLAUDE_CODE_OAUTH_TOKEN") &&
               !seen[0]["env"]["CLAUDE_CODE_OAUTH_TOKEN"].get<std::string>().empty());
}

TEST_F(SshTurn, TokenFileGoesOnStandardInputAndAnEmptyOneIsRefused) {
  auto cfg = add_ssh_agent("t", json_scenario("ok", "S2"));
  // The token is read from this file and trimmed; it must arrive in the environment as "tok-123"
  // and in no argument.
  write_file(home.path() / "token", "  tok-123\n");
  write_file(home.data_dir() / "config.json",
             json{{"sshOauthTokenPath", (home.path() / "token").string()}}.dump());
  auto r = turns::send_message("t", "x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  auto seen = calls(cfg);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["env"]["CLAUDE_CODE_OAUTH_TOKEN"], "tok-123");
  for (const auto& a : seen[0]["argv"]) EXPECT_EQ(a.get<std::string>().find("tok-123"), std::string::npos);

  std::string req = "req-" + std::to_string(++n_);
  // The streamed road reads the same token; wait_done returns the end event of req.
  ASSERT_TRUE(turns::chat_stream(shell, {"t", "y", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
  EXPECT_EQ(wait_done(req)["isError"], false);
  EXPECT_EQ(calls(cfg).at(1)["env"]["CLAUDE_CODE_OAUTH_TOKEN"], "tok-123");

  // A file holding only whitespace stops the turn before any run, with an error naming the file.
  write_file(home.path() / "token", " \n");
  r = turns::send_message("t", "x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Файл OAuth-токена пуст: " + (home.path() / "token").string());
}

TEST_F(SshTurn, HostsThatCouldBecomeOptionsAreRefused) {
  fs::path marker = home.path() / "pwn";
  // A host starting with "-" could be read by ssh as an option, and a host with a space is no
  // single host; both are refused on both roads.
  for (std::string host : {"-oProxyCommand=touch " + marker.string(), std::string("a b")}) {
    std::string id = "bad" + std::to_string(++n_);
    add_ssh_agent(id, json_scenario("x", "S"), {{"host", host}});
    auto r = turns::send_message(id, "x", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(r) << host;
    std::string req = "req-" + std::to_string(++n_);
    ASSERT_TRUE(turns::chat_stream(shell, {id, "x", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
    EXPECT_EQ(wait_done(req)["isError"], true) << host;
  }
  // A key path starting with "-" is refused with its own text, and the marker file never appears,
  // so no such option took effect.
  add_ssh_agent("badkey", json_scenario("x", "S"), {{"keyPath", "-oProxyCommand=touch " + marker.string()}});
  auto r = turns::send_message("badkey", "x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Путь к SSH-ключу не может начинаться с дефиса")) << r.error();
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SshTurn, StreamedTurnOverSshAndItsFailuresCarryTheCause) {
  // A streamed run: one assistant text line, then the result line with session SS.
  json stream = {{"steps", json::array({{{"line", json{{"type", "assistant"},
                                                       {"message", {{"content", json::array({{{"type", "text"},
                                                                                               {"text", "Привет"}}})}}}}
                                                      .dump()}},
                                        {{"line", json{{"type", "result"}, {"is_error", false},
                                                       {"session_id", "SS"}, {"result", "Привет"}}
                                                      .dump()}}})},
                 {"exit_code", 0}};
  add_ssh_agent("st", stream);
  std::string req = "req-" + std::to_string(++n_);
  ASSERT_TRUE(turns::chat_stream(shell, {"st", "hi", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
  json done = wait_done(req);
  EXPECT_EQ(done["fullText"], "Привет");
  EXPECT_EQ(done["isError"], false);
  EXPECT_EQ(turns::load_session_id("st"), "SS");

  // A refused key and a missing remote claude end as errors with a cause.
  write_file(home.path() / "other_key", "not a key");
  // A key file that is not a key: ssh fails, and the turn ends as an error with a non-empty cause.
  add_ssh_agent("nokey", stream, {{"keyPath", (home.path() / "other_key").string()}});
  req = "req-" + std::to_string(++n_);
  ASSERT_TRUE(turns::chat_stream(shell, {"nokey", "hi", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
  done = wait_done(req);
  EXPECT_EQ(done["isError"], true);
  EXPECT_FALSE(done["fullText"].get<std::string>().empty());

  // A remote program path that does not exist; the cause names the program.
  turns::ssh_connector_testing::set_remote_claude("/nonexistent/claude");
  req = "req-" + std::to_string(++n_);
  ASSERT_TRUE(turns::chat_stream(shell, {"st", "hi", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
  done = wait_done(req);
  EXPECT_EQ(done["isError"], true);
  EXPECT_NE(done["fullText"].get<std::string>().find("claude"), std::string::npos) << done["fullText"];
}

// A missing assistant is named on every road, streamed or one-shot, here or
// on the other machine: the program searched on PATH here, the remote one
// at the path the remote command runs.
TEST_F(SshTurn, AMissingAssistantIsNamedOnEveryRoad) {
  // The remote program points to a missing path, and PATH holds the rig's ssh and the system
  // folders but no local program.
  fs::path remote = home.path() / "not-installed" / "claude";
  turns::ssh_connector_testing::set_remote_claude(remote.string());
  // ssh (the rig's) and the system's tools, but no claude.
  ::setenv("PATH", (rig_->bin_dir().string() + ":/usr/bin:/bin").c_str(), 1);
  add_local_agent("here", stream_scenario({result_line("ok", "S")}));
  add_ssh_agent("there", stream_scenario({result_line("ok", "S")}));
  // The text names the program as it was looked for: "claude" on PATH here, the full remote path
  // over ssh.
  auto text = [](const std::string& program) {
    return "Claude CLI не найден ('" + program + "') — установите claude или проверьте PATH";
  };
  struct Road {
    const char* name;
    const char* agent;
    bool streamed;
    std::string expected;
  } roads[] = {
      {"chat_stream here", "here", true, text("claude")},
      {"send_message here", "here", false, text("claude")},
      {"chat_stream over ssh", "there", true, text(remote.string())},
      {"send_message over ssh", "there", false, text(remote.string())},
  };
  for (const auto& road : roads) {
    if (road.streamed) {
      std::string req = "req-" + std::to_string(++n_);
      ASSERT_TRUE(turns::chat_stream(shell, {road.agent, "hi", std::nullopt, std::nullopt, std::nullopt, req,
                                             std::nullopt}));
      json done = wait_done(req);
      EXPECT_EQ(done["isError"], true) << road.name;
      EXPECT_EQ(done["fullText"], road.expected) << road.name;
    } else {
      auto r = turns::send_message(road.agent, "hi", std::nullopt, std::nullopt, std::nullopt);
      // The streamed check reads the end event; the one-shot check reads the error, printing the
      // unexpected reply if one came.
      ASSERT_FALSE(r) << road.name << ": " << *r;
      EXPECT_EQ(r.error(), road.expected) << road.name;
    }
  }
}

// What the real assistant printed when it refused a turn, kept as it came:
// as root, one line on its error output and nothing else; not signed in, its
// assistant and result lines (stream-json; its start line left out) or its
// one JSON answer. Both exit 1.
std::string golden(const std::string& name) {
  // Binary mode keeps the recorded bytes, line endings included.
  std::ifstream in(std::string(NOVRA_SOURCE_DIR) + "/tests/turns/golden/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// As root: one line on error output and exit 1. Not signed in: one scenario per output format,
// because the streamed road asks for stream-json and the one-shot road for json, each replaying
// its recorded lines.
json refusing(bool as_root) {
  auto lines = [](const std::string& text) {
    json steps = json::array();
    // Each recorded line becomes one printed line.
    for (auto line : model::split_lines(text)) steps.push_back({{"line", std::string(line)}});
    return steps;
  };
  if (as_root) return {{"steps", json::array({{{"err", golden("assistant-as-root.stderr")}}})}, {"exit_code", 1}};
  return {{"stream-json", {{"steps", lines(golden("assistant-not-signed-in.stream-json"))}, {"exit_code", 1}}},
          {"json", {{"steps", lines(golden("assistant-not-signed-in.json"))}, {"exit_code", 1}}}};
}

// A refusal of the assistant (run as root, not signed in) ends the turn on
// every road with what happened and what to do, in Russian, then the
// assistant's own line; the advice names the place, and the folder whose
// sign-in the agent uses. The text carries the refusal's mark for the window.
TEST_F(SshTurn, AnAssistantsRefusalIsExplainedOnEveryRoad) {
  const std::string root_line =
      "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons";
  const std::string login_line = "Not logged in · Please run /login";
  const std::string mark = "ASSISTANT_REFUSED:";
  // Each expected text is the mark, the advice in Russian for this place, a newline, then the
  // assistant's own line.
  const std::string root_here =
      mark +
      "Claude CLI отказался работать от имени root: агентам NOVRA Raveve нужен флаг --dangerously-skip-permissions, "
      "а под root и sudo он запрещён. Закройте приложение и запустите его от имени обычного пользователя, не через "
      "sudo.\n" +
      root_line;
  const std::string root_there =
      mark +
      "Claude CLI на машине агента отказался работать от имени root: агентам NOVRA Raveve нужен флаг "
      "--dangerously-skip-permissions, а под root и sudo он запрещён. Подключайтесь к агенту по SSH под обычным "
      "пользователем.\n" +
      root_line;
  // Sign-in advice names the agent's config folder: the local one here, the remote one over ssh.
  auto login_here = [&](const fs::path& cfg) {
    return mark +
           "Claude CLI на этом компьютере не выполнил вход в аккаунт. Откройте терминал, запустите claude и войдите "
           "(для папки этого агента: CLAUDE_CONFIG_DIR=" +
           cfg.string() + " claude), затем отправьте сообщение снова.\n" + login_line;
  };
  auto login_there = [&](const fs::path& cfg) {
    return mark +
           "Claude CLI на машине агента не выполнил вход в аккаунт. Подключитесь к ней по SSH, запустите claude и "
           "войдите (для папки этого агента: CLAUDE_CONFIG_DIR=" +
           cfg.string() + " claude), затем отправьте сообщение снова.\n" + login_line;
  };
  // Both local and ssh agents return the folder that the sign-in advice must name.
  add_local_agent("root-here", refusing(true));
  fs::path login_cfg = add_local_agent("login-here", refusing(false));
  add_ssh_agent("root-there", refusing(true));
  fs::path login_remote = add_ssh_agent("login-there", refusing(false));
  struct Road {
    const char* agent;
    bool streamed;
    std::string expected;
  } roads[] = {
      {"root-here", true, root_here},
      {"root-here", false, root_here},
      {"login-here", true, login_here(login_cfg)},
      {"login-here", false, login_here(login_cfg)},
      {"root-there", true, root_there},
      {"root-there", false, root_there},
      {"login-there", true, login_there(login_remote)},
      {"login-there", false, login_there(login_remote)},
  };
  for (const auto& road : roads) {
    std::string name = std::string(road.agent) + (road.streamed ? " streamed" : " one-shot");
    if (road.streamed) {
      std::string req = "req-" + std::to_string(++n_);
      ASSERT_TRUE(
          turns::chat_stream(shell, {road.agent, "hi", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
      json done = wait_done(req);
      EXPECT_EQ(done["isError"], true) << name;
      EXPECT_EQ(done["fullText"], road.expected) << name;
    } else {
      auto r = turns::send_message(road.agent, "hi", std::nullopt, std::nullopt, std::nullopt);
      ASSERT_FALSE(r) << name << ": " << *r;
      EXPECT_EQ(r.error(), road.expected) << name;
    }
  }
  // A folder the shell would split is written quoted, ready to paste.
  EXPECT_EQ(turns::assistant_refusal_text({login_line}, turns::AssistantPlace::here, "/home/anna/мой агент"),
            mark +
                "Claude CLI на этом компьютере не выполнил вход в аккаунт. Откройте терминал, запустите claude и "
                "войдите (для папки этого агента: CLAUDE_CONFIG_DIR='/home/anna/мой агент' claude), затем отправьте "
                "сообщение снова.\n" +
                login_line);
  // Any other failure is no refusal of this kind.
  EXPECT_FALSE(turns::assistant_refusal_text({"Credit balance is too low"}, turns::AssistantPlace::here, "/c"));
  // The mark comes off for whoever shows the text elsewhere; a text without
  // it stays as it is.
  EXPECT_EQ(turns::without_refusal_mark(root_here), root_here.substr(mark.size()));
  EXPECT_EQ(turns::without_refusal_mark("Credit balance is too low"), "Credit balance is too low");
}

// Only the assistant's own account of a failure tells a refusal: its result
// line (the sign-in fields first, then its text) and its error output. The
// agent's reply may quote the assistant's words; a turn that fails for
// another reason after such a reply ends with that failure.
TEST_F(SshTurn, ARefusalIsToldByTheAssistantsOwnWordsNeverByTheReply) {
  const std::string root_line =
      "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons";
  const std::string quoting = "Так выглядят отказы claude:\nNot logged in · Please run /login\n" + root_line +
                              "\nClaude CLI на этом компьютере не выполнил вход в аккаунт.";
  // A failed result line with extra fields merged in, such as api_error or error.
  auto result = [](const std::string& text, json fields) {
    json line = result_line(text, "S", true);
    line.update(fields);
    return line;
  };
  // The streamed road gets the reply and the result line; the one-shot road
  // gets the result line alone (when there is one), as its JSON answer. Both
  // exit 1.
  auto refusing = [](const std::vector<json>& streamed, const json& answer, const std::string& err = "") {
    json stream = stream_scenario(streamed, 1),
         one = stream_scenario(answer.is_null() ? std::vector<json>{} : std::vector<json>{answer}, 1);
    if (!err.empty()) {
      stream["steps"].push_back({{"err", err}});
      one["steps"].push_back({{"err", err}});
    }
    return json{{"stream-json", stream}, {"json", one}};
  };
  const json credit = result("Credit balance is too low", json::object());
  const json no_credential = result("Sign-in required · Please run /login", {{"api_error", "no_credential"}});
  const json auth_failed = result("Invalid API key · Please run /login", {{"error", "authentication_failed"}});

  struct Case {
    const char* name;
    json scenario;
    // The end on the streamed road and the one-shot error, here; over ssh the
    // one-shot error starts with "ssh/" when it is no refusal.
    std::string streamed, one_shot;
    bool refused;
  };
  // The first case quotes both refusal lines in a reply but fails for lack of credit, so it is no
  // refusal; the others are told apart by api_error, by error, and by a root line among other
  // error output.
  std::vector<Case> cases = {
      {"a reply that quotes both lines, then another failure", refusing({text_line(quoting), credit}, credit), quoting,
       "claude завершился с ошибкой: Credit balance is too low", false},
      {"not signed in by the result's api_error",
       refusing({text_line("Sign-in required"), no_credential}, no_credential), "Sign-in required · Please run /login",
       "", true},
      {"not signed in by the result's error", refusing({auth_failed}, auth_failed),
       "Invalid API key · Please run /login", "", true},
      {"as root by a line of the error output",
       refusing({}, nullptr, "warning: setlocale: LC_ALL: cannot change locale (xx_XX.UTF-8)\n" + root_line + "\n"),
       root_line, "", true},
  };
  // Rebuilds the expected advice; as_root is chosen when the case's streamed text is the root
  // line.
  auto advice = [](bool here, bool as_root, const fs::path& cfg) {
    if (as_root)
      return std::string(here ? "Claude CLI отказался работать от имени root: агентам NOVRA Raveve нужен флаг "
                                "--dangerously-skip-permissions, а под root и sudo он запрещён. Закройте приложение "
                                "и запустите его от имени обычного пользователя, не через sudo."
                              : "Claude CLI на машине агента отказался работать от имени root: агентам NOVRA Raveve "
                                "нужен флаг --dangerously-skip-permissions, а под root и sudo он запрещён. "
                                "Подключайтесь к агенту по SSH под обычным пользователем.");
    return std::string(here ? "Claude CLI на этом компьютере не выполнил вход в аккаунт. Откройте терминал, запустите "
                              "claude и войдите"
                            : "Claude CLI на машине агента не выполнил вход в аккаунт. Подключитесь к ней по SSH, "
                              "запустите claude и войдите") +
           " (для папки этого агента: CLAUDE_CONFIG_DIR=" + cfg.string() + " claude), затем отправьте сообщение снова.";
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool here : {true, false}) {
      std::string id = "own-" + std::to_string(++n);
      fs::path cfg = here ? add_local_agent(id, c.scenario) : add_ssh_agent(id, c.scenario);
      for (bool streamed : {true, false}) {
        std::string name =
            std::string(c.name) + (here ? ", here" : ", over ssh") + (streamed ? ", streamed" : ", one-shot");
        // Without a refusal, the streamed end shows the reply text and the one-shot error gets
        // "ssh/" over ssh. With one, both become mark, advice and the assistant's line; e.g. the
        // api_error case over ssh gives the mark, the remote sign-in advice naming cfg, "\n", then
        // "Sign-in required · Please run /login".
        std::string expected = streamed ? c.streamed : (here ? "" : "ssh/") + c.one_shot;
        if (c.refused) expected = "ASSISTANT_REFUSED:" + advice(here, c.streamed == root_line, cfg) + "\n" + c.streamed;
        if (streamed) {
          std::string req = "req-" + std::to_string(++n_);
          ASSERT_TRUE(
              turns::chat_stream(shell, {id, "hi", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
          json done = wait_done(req);
          EXPECT_EQ(done["isError"], true) << name;
          EXPECT_EQ(done["fullText"], expected) << name;
        } else {
          auto r = turns::send_message(id, "hi", std::nullopt, std::nullopt, std::nullopt);
          ASSERT_FALSE(r) << name << ": " << *r;
          EXPECT_EQ(r.error(), expected) << name;
        }
      }
    }
  }
}

// A message that begins with "-" is the prompt on both roads, never an
// option of the remote claude.
TEST_F(SshTurn, AMessageThatLooksLikeAnOptionIsThePrompt) {
  // Dashed texts, one of them mimicking --resume, must all arrive as the prompt.
  const std::vector<std::string> texts = {"-v", "--help me", "--resume x"};
  // One agent serves both roads, with one scenario per output format.
  auto cfg = add_ssh_agent("dash", {{"stream-json", stream_scenario({result_line("ok", "SS")})},
                                    {"json", json_scenario("ok", "S1")}});
  for (const auto& text : texts) {
    auto r = turns::send_message("dash", text, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    std::string req = "req-" + std::to_string(++n_);
    ASSERT_TRUE(turns::chat_stream(shell, {"dash", text, std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
    EXPECT_EQ(wait_done(req)["isError"], false) << text;
  }
  auto seen = calls(cfg);
  // Each text ran twice, one-shot and then streamed, so run i belongs to texts[i / 2]: runs 4 and
  // 5 are "--resume x".
  ASSERT_EQ(seen.size(), 2 * texts.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    std::vector<std::string> argv = seen[i]["argv"];
    EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"--", texts[i / 2]}))
        << seen[i]["argv"].dump();
  }
}

// The assistant reports some failures only in its JSON answer and exits 1
// with nothing on standard error; ssh's notice about a newly recorded host
// key (this is the first contact) is no cause.
TEST_F(SshTurn, AFailedRunShowsTheAnswersCauseAndNoSshNotice) {
  // First contact: the app's known-hosts file is absent before and recorded after, and the error
  // is the answer's cause with "ssh/", not ssh's notice about the new key.
  add_ssh_agent("login", stream_scenario({result_line("Credit balance is too low", "S", true)}, 1));
  auto known = app_known_hosts_path();
  ASSERT_TRUE(known);
  ASSERT_FALSE(fs::exists(*known));
  auto r = turns::send_message("login", "x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ssh/claude завершился с ошибкой: Credit balance is too low");
  EXPECT_TRUE(fs::exists(*known));

  // A lost session reported the same way is reset and started afresh.
  json scenario = json_scenario("новый", "S-new");
  scenario["lost_sessions"] = {"S-old"};
  scenario["lost_mode"] = "result";
  auto cfg = add_ssh_agent("lost", scenario);
  turns::save_session_id("lost", "S-old");
  r = turns::send_message("lost", "x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::parse(*r)["text"], "новый");
  EXPECT_EQ(calls(cfg).size(), 2u);
  EXPECT_EQ(turns::load_session_id("lost"), "S-new");
}

// A remote shell that writes to its error output on every command (a locale
// warning).
class SshTurnNoisyShell : public SshTurn {
 protected:
  // Every remote command writes a locale warning to standard error before it runs.
  std::string remote_prelude() const override {
    return "echo 'sh: warning: setlocale: LC_ALL: cannot change locale (xx_XX.UTF-8)' >&2";
  }
};

// A run is judged by its exit status and result line; what ssh or the remote
// shell wrote on the error output beside it is neither a failure nor a cause.
TEST_F(SshTurnNoisyShell, AGoodRunIsGoodWhateverTheErrorOutputSays) {
  // A run that fails without a result line, on the first contact: its error
  // output is the cause, without ssh's notice about the newly recorded key.
  turns::ssh_connector_testing::set_remote_claude("/nonexistent/claude");
  // No result line and a missing program: the cause is the error output naming the path, without
  // ssh's notice about the newly added host key.
  add_ssh_agent("missing", stream_scenario({}));
  std::string req = "req-" + std::to_string(++n_);
  ASSERT_TRUE(turns::chat_stream(shell, {"missing", "hi", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
  json done = wait_done(req);
  EXPECT_EQ(done["isError"], true);
  std::string text = done["fullText"];
  EXPECT_NE(text.find("/nonexistent/claude"), std::string::npos) << text;
  EXPECT_EQ(text.find("Permanently added"), std::string::npos) << text;
  // The working program is restored for the cases below.
  turns::ssh_connector_testing::set_remote_claude(std::string(NOVRA_TEST_BIN_DIR) + "/claude");

  struct Case {
    const char* id;
    json scenario;
    bool is_error;
    std::string text;
  } cases[] = {
      {"quiet-answer", stream_scenario({tool_line("Bash"), result_line("", "S1")}), false, ""},
      {"answer", stream_scenario({text_line("Привет"), result_line("Привет", "S2")}), false, "Привет"},
      {"failed", stream_scenario({result_line("Credit balance is too low", "S3", true)}, 1), true,
       "Credit balance is too low"},
  };
  for (const auto& c : cases) {
    add_ssh_agent(c.id, c.scenario);
    req = "req-" + std::to_string(++n_);
    ASSERT_TRUE(turns::chat_stream(shell, {c.id, "hi", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
    done = wait_done(req);
    EXPECT_EQ(done["isError"], c.is_error) << c.id << ": " << done.dump();
    EXPECT_EQ(done["fullText"], c.text) << c.id;
  }

  // The one-shot road too: a good run is the reply, and a failed one gives
  // the cause of claude's answer rather than the shell's warning.
  add_ssh_agent("one-shot", json_scenario("", "S4"));
  auto r = turns::send_message("one-shot", "hi", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::parse(*r)["text"], "");
  // "failed" was added in the loop above; its one-shot error is the answer's cause, not the
  // warning.
  r = turns::send_message("failed", "hi", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ssh/claude завершился с ошибкой: Credit balance is too low");
}

TEST_F(SshTurn, AttachmentsTravelUnderNamesOfTheirOwnAndReplyFilesComeBack) {
  // The remote user's home, where the reply's files are created.
  fs::path remote = rig_->remote_home();
  write_file(remote / "out" / "report.pdf", "PDF");
  write_file(remote / "notes.txt", "notes");
  fs::create_directories(remote / "big");
  { std::ofstream(remote / "big" / "huge.pdf"); }
  // 52428801 bytes is one above the 52428800 ceiling the probe checks, so huge.pdf is not fetched.
  fs::resize_file(remote / "big" / "huge.pdf", 52428801);
  std::string reply = "Готово: " + (remote / "out" / "report.pdf").string() + ", " +
                      (remote / "big" / "huge.pdf").string() + " и ~/notes.txt.";
  auto cfg = add_ssh_agent("f", json_scenario(reply, "S3"));
  // Two attachments share the name a.txt, and the third has no local file.
  std::vector<turns::Attachment> files{
      {"document", store_file("one/a.txt", "first").string(), "a.txt", "text/plain", {}},
      {"document", store_file("two/a.txt", "second").string(), "a.txt", "text/plain", {}},
      {"document", (home.path() / "gone.txt").string(), "gone.txt", "text/plain", {}}};
  auto r = turns::send_message("f", "посмотри", files, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();

  std::vector<std::string> uploaded;
  // Only the two a.txt files are uploaded, under distinct names in the remote uploads folder; the
  // prompt names each there and gives the missing file by its local path.
  for (const auto& e : fs::directory_iterator(remote / ".novra-uploads")) uploaded.push_back(e.path().string());
  ASSERT_EQ(uploaded.size(), 2u);
  std::string prompt = calls(cfg).at(0)["argv"].back();
  for (const auto& path : uploaded)
    EXPECT_NE(prompt.find("~/.novra-uploads/" + fs::path(path).filename().string()), std::string::npos) << prompt;
  EXPECT_NE(prompt.find((home.path() / "gone.txt").string()), std::string::npos);

  // The stored reply keeps report.pdf and then notes.txt, with ~/ resolved on the remote side, and
  // the local copy of notes.txt holds the remote content.
  json stored = json::parse(*r);
  ASSERT_EQ(stored["attachments"].size(), 2u) << stored.dump();
  EXPECT_EQ(stored["attachments"][0]["name"], "report.pdf");
  EXPECT_EQ(stored["attachments"][1]["name"], "notes.txt");
  std::ifstream in(stored["attachments"][1]["path"].get<std::string>());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "notes");
}

TEST(SshProbe, QuotesEveryCandidateAndExpandsOnlyTheHome) {
  // Each candidate gets test -f and a size from either form of stat, then is echoed when at most
  // the ceiling; "~/" stays outside the quotes so the remote shell expands it, and the rest is
  // single-quoted.
  std::string probe = turns::ssh_reply_files_probe({"/a b/x.pdf", "~/it's.txt"});
  EXPECT_EQ(probe,
            "if test -f '/a b/x.pdf'; then sz=$(stat -f%z '/a b/x.pdf' 2>/dev/null || stat -c%s '/a b/x.pdf' "
            "2>/dev/null); if [ -n \"$sz\" ] && [ \"$sz\" -le 52428800 ]; then echo '/a b/x.pdf'; fi; fi; "
            "if test -f ~/'it'\\''s.txt'; then sz=$(stat -f%z ~/'it'\\''s.txt' 2>/dev/null || stat -c%s "
            "~/'it'\\''s.txt' 2>/dev/null); if [ -n \"$sz\" ] && [ \"$sz\" -le 52428800 ]; then echo "
            "~/'it'\\''s.txt'; fi; fi; ");
}

TEST_F(SshTurn, AChangedHostKeyStopsTheTurnWithItsCause) {
  auto cfg = add_ssh_agent("k", json_scenario("ok", "S"));
  // The first turn records the host key; the file is then overwritten with a different key for the
  // same host and port.
  ASSERT_TRUE(turns::send_message("k", "x", std::nullopt, std::nullopt, std::nullopt));
  auto known = app_known_hosts_path();
  ASSERT_TRUE(known && fs::exists(*known));
  fs::path other = home.path() / "other_host_key";
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + other.string() + " >/dev/null").c_str()), 0);
  std::ifstream pub(other.string() + ".pub");
  std::string type, key;
  pub >> type >> key;
  // Known-hosts form for a non-default port: "[host]:port type key".
  write_file(*known, "[127.0.0.1]:" + std::to_string(rig_->port()) + " " + type + " " + key + "\n");

  auto r = turns::send_message("k", "y", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("ssh/claude завершился с ошибкой: "), std::string::npos) << r.error();
  std::string req = "req-" + std::to_string(++n_);
  ASSERT_TRUE(turns::chat_stream(shell, {"k", "z", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
  json done = wait_done(req);
  EXPECT_EQ(done["isError"], true);
  EXPECT_NE(done["fullText"].get<std::string>().find("key"), std::string::npos) << done["fullText"];
  // Both later turns fail at the key check, so the program ran only for the first turn.
  EXPECT_EQ(calls(cfg).size(), 1u) << "claude never ran on a machine with a changed key";
}

TEST_F(SshTurn, WhileTheOfficeIsOnThisComputerAStreamedTurnIsToldItHasNoAccess) {
  json stream = {{"steps", json::array({{{"line", result_line("ok", "S9").dump()}}})}, {"exit_code", 0}};
  auto cfg = add_ssh_agent("far", stream);
  // Host mode's own bridge holds the office: no key is possible out there,
  // so the agent gets the fixed text instead (and never an office variable).
  bridge::update_neighbours([](bridge::Neighbours& n) {
    n.host_owner_access = [] { return bridge::OwnerAccess{bridge::OwnerAccessKind::Access, "http://127.0.0.1:9", "k"}; };
  });
  std::string req = "req-" + std::to_string(++n_);
  ASSERT_TRUE(turns::chat_stream(shell, {"far", "hi", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
  wait_done(req);
  std::vector<std::string> argv = calls(cfg).at(0)["argv"];
  auto at = std::find(argv.begin(), argv.end(), "--append-system-prompt");
  ASSERT_NE(at, argv.end());
  EXPECT_EQ(*(at + 1), turns::kRemoteOfficeRules);
  EXPECT_FALSE(calls(cfg).at(0)["env"].contains("NOVRA_TURN_TOKEN"));
  // With a bridge sign-in the office is there, and the agent hears nothing.
  write_file(home.data_dir() / "session.json", R"({"bridgeUrl":"http://127.0.0.1:9","sessionToken":"s1"})");
  req = "req-" + std::to_string(++n_);
  ASSERT_TRUE(turns::chat_stream(shell, {"far", "hi", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
  wait_done(req);
  argv = calls(cfg).at(1)["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--append-system-prompt"), argv.end());
  // Clears the hook so later tests see no host owner access.
  bridge::update_neighbours([](bridge::Neighbours& n) { n.host_owner_access = nullptr; });
}

TEST_F(SshTurn, UnreachableMachineIsRetriedThenReported) {
  // Port 1 makes the connection fail: the one-shot error keeps the "ssh/" prefix, and the streamed
  // text mentions connect in some case.
  add_ssh_agent("down", json_scenario("x", "S"), {{"port", 1}});
  auto sent = turns::send_message("down", "x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("ssh/claude завершился с ошибкой: ")) << sent.error();
  std::string req = "req-" + std::to_string(++n_);
  ASSERT_TRUE(turns::chat_stream(shell, {"down", "x", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt}));
  json done = wait_done(req);
  EXPECT_EQ(done["isError"], true);
  EXPECT_NE(lower_ascii(done["fullText"].get<std::string>()).find("connect"), std::string::npos) << done["fullText"];
}

}  // namespace
}  // namespace novra::test
