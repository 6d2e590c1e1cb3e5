// Agent control: fixed answers by kind, local folders, and start, stop and
// logs of an agent on "another machine" (a real sshd whose remote side has
// its own home and tmux server). Agents on this computer run the same
// scripts: local_control_test.cpp.
#include "agents/control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agents/status.hpp"
#include "fake_ssh.hpp"
#include "fixture.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_time.hpp"
#include "support/tmux_rig.hpp"

namespace novra::agents::test {
namespace {

namespace fs = std::filesystem;
using novra::test::SshRig;

// Builds an agent around a connector, with id a1 and name Агент unless others are given; the id
// and name appear in the start-script names that errors list.
Agent agent_of(Connector c, std::string id = "a1", std::string name = "Агент") {
  return Agent{.id = std::move(id), .name = std::move(name), .connector = std::move(c)};
}

class Control : public AgentsTest {
 protected:
  // confirm defaults to true, so the confirmation check passes unless a test turns it off.
  Result<std::string> act(const Agent& a, const std::string& action, bool confirm = true) {
    return control_agent(shell_, a, action, confirm);
  }
  platform::HeadlessShell shell_;
};

TEST_F(Control, AnswersByKindAndAction) {
  struct Case {
    std::string kind, action, expected;  // "!" marks an error text
  } cases[] = {
      {"mock", "start", "Демо-агент: запуск (заглушка)"},
      {"mock", "stop", "Демо-агент: остановка (заглушка)"},
      {"mock", "restart", "Демо-агент: запуск (заглушка)"},
      {"mock", "logs", "Демо-агент: логи отсутствуют"},
      {"mock", "open-folder", "!Открытие папки недоступно для коннектора 'mock'"},
      {"mock", "health", "active — Демо-агент (mock) — всегда онлайн"},
      {"http", "start", "!Запуск недоступен для http-коннектора"},
      {"http", "stop", "!Остановка недоступна для коннектора 'http'"},
      {"http", "logs", "Логи недоступны для http-коннектора"},
      {"http", "open-folder", "!Открытие папки недоступно для коннектора 'http'"},
      {"local", "start", "!Для local-агента не указан configDir"},
      {"local", "stop", "!Для local-агента не указан configDir — остановка по имени сессии небезопасна"},
      {"local", "logs", "!Для local-агента не указан configDir"},
      {"local", "open-folder", "!Для local-агента не указан configDir"},
      {"ssh", "open-folder", "!Откройте папку на удалённой машине"},
      {"ssh", "stop", "!Для ssh-агента не указан configDir — остановка по имени сессии небезопасна"},
      {"ftp", "start", "!Запуск недоступен для коннектора 'ftp'"},
      {"ftp", "stop", "!Остановка недоступна для коннектора 'ftp'"},
      {"ftp", "logs", "!Логи недоступны для коннектора 'ftp'"},
      {"mock", "Stop", "!Неизвестное действие: Stop"},
      {"mock", "", "!Неизвестное действие: "},
  };
  for (const auto& c : cases) {
    // Every connector gets host "h" and no configDir, so local actions and the ssh stop fail on
    // the missing folder. Action names match exactly, which makes "Stop" and "" unknown.
    auto r = act(agent_of({.kind = c.kind, .host = "h"}), c.action);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r) << c.kind << " " << c.action << ": " << *r;
      EXPECT_EQ(r.error(), c.expected.substr(1)) << c.kind << " " << c.action;
    } else {
      ASSERT_TRUE(r) << c.kind << " " << c.action << ": " << r.error();
      EXPECT_EQ(*r, c.expected) << c.kind << " " << c.action;
    }
  }
}

TEST_F(Control, StopAndRestartNeedConfirmationAndTheCallIsLogged) {
  // FakeSsh records every call; its answer stays unused, because a refused stop or restart must
  // not contact the machine.
  FakeSsh ssh(home() / "fake");
  ssh.answer("KILLED x\n");
  Agent a = agent_of({.kind = "ssh", .configDir = "/c", .host = "h"}, "ssh:bot");
  for (std::string action : {"stop", "restart"}) {
    auto r = act(a, action, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Требуется подтверждение действия");
  }
  EXPECT_EQ(ssh.calls(), "") << "the machine is not contacted";
  // The request is logged with its confirm flag even though it was refused.
  EXPECT_NE(read(data_dir() / "logs" / "app.log")
                .find("[control] действие 'stop' для агента 'ssh:bot' (confirm=false)"),
            std::string::npos);
}

TEST_F(Control, RestartOfALocalAgentPausesThenReportsTheStart) {
  // A tmux rig under home serves the local agent; no start script exists there, so restart stops,
  // pauses and then fails its start.
  novra::test::TmuxRig tmux(home() / "rig");
  auto start = std::chrono::steady_clock::now();
  auto r = act(agent_of({.kind = "local", .configDir = "/c"}), "restart");
  // At least 800 ms pass between the stop and the start, so even a failed start shows the pause.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  ASSERT_FALSE(r);
  // The search order for name Агент, id a1 and folder /c is ~/start-<name>.sh, ~/start-<id>.sh,
  // ~/start-<name>-pty.sh, <configDir>/start.sh and <parent>/start.sh.
  EXPECT_EQ(r.error(),
            "Стартовый скрипт не найден на этом компьютере. Искал: ~/start-Агент.sh, ~/start-a1.sh, "
            "~/start-Агент-pty.sh, /c/start.sh, <parent>/start.sh");
}

TEST_F(Control, OpenFolderHandsAnExistingAbsoluteFolderToTheOpener) {
  // A folder name holding a space and Cyrillic letters checks that the URI handed to the opener is
  // percent-encoded.
  auto cfg = home() / "папка агента";
  fs::create_directories(cfg);
  auto r = act(agent_of({.kind = "local", .configDir = cfg.string()}), "open-folder");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Открыта папка " + cfg.string());
  ASSERT_EQ(shell_.opened().size(), 1u);
  EXPECT_EQ(shell_.opened()[0], file_uri(cfg.string()));
  EXPECT_TRUE(shell_.opened()[0].starts_with("file:///"));
  EXPECT_EQ(shell_.opened()[0].find(' '), std::string::npos);

  // Refused inputs: a relative path, a missing folder, a value shaped like an option, and a
  // missing folder under an existing one. None of them reaches the opener, so opened still holds
  // one entry.
  for (std::string bad : {std::string("relative/dir"), (home() / "missing").string(),
                          std::string("--help"), (home() / "папка агента" / "x").string()}) {
    auto refused = act(agent_of({.kind = "local", .configDir = bad}), "open-folder");
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("Не удалось открыть папку: ")) << refused.error();
  }
  EXPECT_EQ(shell_.opened().size(), 1u);
}

TEST(FileUri, PercentEncodes) {
  // Slashes stay as they are; the space becomes %20, ä becomes its two UTF-8 bytes %C3%A4, and #,
  // ? and % get their own codes.
  EXPECT_EQ(file_uri("/home/u/a b/ä#?%"), "file:///home/u/a%20b/%C3%A4%23%3F%25");
}

// Reading the remote scripts' answers (the fake ssh prints them).
class ControlAnswers : public Control {
 protected:
  Agent remote() const {
    // Name Sales and id "ssh:bot 1" appear in the search list as start-sales.sh and
    // start-ssh_bot_1.sh: the name is lower-cased, and the id's ":" and space become "_".
    return agent_of({.kind = "ssh", .configDir = "/Users/a/.claude-sales", .host = "mac", .user = "a"},
                    "ssh:bot 1", "Sales");
  }
};

TEST_F(ControlAnswers, Start) {
  FakeSsh ssh(home() / "fake");
  struct Case {
    std::string out, err;
    int code;
    std::string expected;
  } cases[] = {
      {"NOSCRIPT\n", "", 0,
       "!Стартовый скрипт не найден на удалённой машине. Искал: ~/start-sales.sh, "
       "~/start-ssh_bot_1.sh, ~/start-sales-pty.sh, /Users/a/.claude-sales/start.sh, "
       "<parent>/start.sh"},
      {"tmux: already running\nSTARTED /Users/a/start-sales.sh\n", "", 0, "Агент sales уже запущен"},
      {"сессия уже запущена\n", "", 0, "Агент sales уже запущен"},
      {"ok\nSTARTED /Users/a/start-sales.sh\n", "", 0, "Агент sales запущен удалённо"},
      {"", "ssh: connect to host mac port 22: Connection refused\n", 255,
       "!SSH-запуск не удался: ssh: connect to host mac port 22: Connection refused"},
      {"", "", 255, "!SSH-запуск не удался: ssh завершился с кодом 255 без ответа удалённой машины"},
      {"Last login: today\n", "", 0, "!SSH-запуск не удался: Last login: today"},
  };
  for (const auto& c : cases) {
    // Each case runs one call: the fake prints out to stdout and err to stderr, then exits with
    // code.
    ssh.answer(c.out, c.err, c.code);
    // An already-running reply counts as already running even when STARTED follows; STARTED alone
    // means started. On exit 255, stderr becomes the error, or a fixed text when there is no
    // output. An unknown line on exit 0, such as a login banner, is an error, not a start.
    auto r = act(remote(), "start");
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r) << c.out << " → " << *r;
      EXPECT_EQ(r.error(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST_F(ControlAnswers, Stop) {
  FakeSsh ssh(home() / "fake");
  struct Case {
    std::string out, err;
    int code;
    std::string expected;
  } cases[] = {
      {"KILLED sales\n", "", 0, "Агент sales остановлен"},
      {"UNVERIFIED sales\nNOSESSION\n", "", 0,
       "Найдена tmux-сессия с похожим именем, но её принадлежность агенту не подтверждена по "
       "configDir — остановка пропущена (безопасность)"},
      {"NOSESSION\n", "", 0, "Агент не запущен (сессия не найдена)"},
      // The kill itself failed: tmux's complaint, never "остановлен".
      {"can't find session: sales\n", "", 0, "!SSH-остановка не удалась: can't find session: sales"},
      {"", "", 255, "!SSH-остановка не удалась: ssh завершился с кодом 255 без ответа удалённой машины"},
      {"", "kex_exchange_identification: Connection closed\n", 255,
       "!SSH-остановка не удалась: kex_exchange_identification: Connection closed"},
  };
  for (const auto& c : cases) {
    ssh.answer(c.out, c.err, c.code);
    // KILLED means stopped; UNVERIFIED outweighs a following NOSESSION and skips the kill;
    // NOSESSION alone means not running. Any other output, such as tmux not finding the session,
    // is an error.
    auto r = act(remote(), "stop");
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r) << c.out << " → " << *r;
      EXPECT_EQ(r.error(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST_F(ControlAnswers, Logs) {
  FakeSsh ssh(home() / "fake");
  ssh.answer("NOLOGS\n");
  // NOLOGS gets a fixed text, while a LOG reply comes back verbatim, its header line included.
  EXPECT_EQ(act(remote(), "logs"), "Удалённо: логи не найдены");
  ssh.answer("LOG /x/a.log\none\ntwo\n");
  EXPECT_EQ(act(remote(), "logs"), "LOG /x/a.log\none\ntwo\n");
  ssh.answer("", "", 255);
  auto r = act(remote(), "logs");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("SSH-логи недоступны: ")) << r.error();
}

TEST_F(ControlAnswers, RestartStopsPausesAndReportsTheStart) {
  FakeSsh ssh(home() / "fake");
  // One answer serves both calls, so the stop sees KILLED and the start sees STARTED.
  ssh.answer("KILLED sales\nSTARTED /s.sh\n");
  auto r = act(remote(), "restart");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Агент sales запущен удалённо");
  auto calls = ssh.calls();
  size_t n = 0;
  // Counts the recorded ssh calls by their --end-- markers: two means a stop followed by a start.
  for (size_t p = 0; (p = calls.find("--end--", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 2u);
}

// Against a real sshd: the scripts themselves.
class RemoteControl : public Control {
 protected:
  void SetUp() override {
    auto rig = SshRig::start({.dir = home() / "rig"});
    ASSERT_TRUE(rig) << rig.error();
    rig_ = std::move(*rig);
    rig_->use_on_path();
    // cfg_ is a .claude-sales folder in the remote home holding an empty settings.json.
    cfg_ = rig_->remote_home() / ".claude-sales";
    write(cfg_ / "settings.json", "{}");
  }
  void TearDown() override { rig_.reset(); }
  Agent agent(const fs::path& cfg) const {
    // The agent's name Продажи never shows in the replies below; they call the agent sales.
    return agent_of({.kind = "ssh", .configDir = cfg.string(), .host = rig_->host(),
                     .port = rig_->port(), .user = rig_->user(),
                     .keyPath = rig_->client_key().string()},
                    "ssh:sales", "Продажи");
  }
  // A start script that starts the fake assistant in the remote tmux.
  void write_start_script(const std::string& file) {
    // The script is idempotent: when session sales exists it prints already running and exits.
    // Otherwise it starts the test binary claude in a detached tmux session with CLAUDE_CONFIG_DIR
    // set to cfg_, the variable claude_runs looks for.
    write(rig_->remote_home() / file,
          "if tmux has-session -t =sales 2>/dev/null; then echo 'already running'; exit 0; fi\n"
          "tmux new-session -d -s sales -e CLAUDE_CONFIG_DIR='" + cfg_.string() + "' '" +
              NOVRA_TEST_BIN_DIR + "/claude'\n"
          "echo started\n");
  }
  bool claude_runs(const fs::path& cfg) const {
    // An assistant counts as running while any process has CLAUDE_CONFIG_DIR equal to that folder
    // in its environment.
    return !SshRig::processes_with_env("CLAUDE_CONFIG_DIR=" + cfg.string()).empty();
  }
  void wait_until_gone(const fs::path& cfg) const {
    // Polls for up to ten seconds instead of checking once right after the stop reply.
    novra::test::wait_until([&] { return !claude_runs(cfg); }, std::chrono::seconds(10));
  }
  std::unique_ptr<SshRig> rig_;
  fs::path cfg_;
};

TEST_F(RemoteControl, StartStatusStopRoundTrip) {
  // Before any script exists, the start fails with the not-found text.
  auto none = act(agent(cfg_), "start");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Стартовый скрипт не найден")) << none.error();

  write_start_script("start-sales.sh");
  auto started = act(agent(cfg_), "start");
  ASSERT_TRUE(started) << started.error() << rig_->sshd_log();
  EXPECT_EQ(*started, "Агент sales запущен удалённо");
  // The second start runs the script again, and the script prints already running.
  auto again = act(agent(cfg_), "start");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "Агент sales уже запущен");

  // Status and health both see the running session under its tmux name, sales.
  auto status = agent_status_of(agent(cfg_));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "active") << status->detail;
  EXPECT_EQ(status->tmuxSession, "sales");
  auto health = act(agent(cfg_), "health");
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->starts_with("active — Запущен на ")) << *health;

  auto stopped = act(agent(cfg_), "stop");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, "Агент sales остановлен");
  wait_until_gone(cfg_);
  EXPECT_FALSE(claude_runs(cfg_));

  // Stopping a second time finds no session, and that is an answer, not an error.
  auto twice = act(agent(cfg_), "stop");
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, "Агент не запущен (сессия не найдена)");
}

TEST_F(RemoteControl, StartScriptsAreLookedForInOrder) {
  // The id "ssh:sales" gives start-ssh_sales.sh; a start.sh beside the folder last.
  write(rig_->remote_home() / "start.sh", "echo wrong script >&2\n");
  write(cfg_ / "start.sh", "echo cfg start\n");
  // For cfg_, the remote home's start.sh is <parent>/start.sh, and it prints only to stderr.
  // Success therefore shows that cfg_/start.sh, which is searched earlier, was the script that
  // ran; app.log records the remote start.
  auto r = act(agent(cfg_), "start");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Агент sales запущен удалённо");
  EXPECT_NE(read(data_dir() / "logs" / "app.log").find("удалённо запущен агент sales"),
            std::string::npos);
}

TEST_F(RemoteControl, SessionOfAnotherFolderIsNeverKilledByName) {
  // A session named like the agent, but running an assistant of another folder.
  auto other = rig_->remote_home() / ".claude-other";
  // The session carries the agent's name, sales, but its assistant runs with .claude-other, so
  // stop must report it unverified and leave that process running.
  ASSERT_GT(rig_->start_claude_in_tmux("sales", other), 0);
  auto r = act(agent(cfg_), "stop");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            "Найдена tmux-сессия с похожим именем, но её принадлежность агенту не подтверждена по "
            "configDir — остановка пропущена (безопасность)");
  EXPECT_TRUE(claude_runs(other));
}

TEST_F(RemoteControl, OwnedSessionIsFoundWhateverItsName) {
  // A session named work-7 whose folder is cfg_ plus a trailing slash still belongs to the agent:
  // ownership goes by the folder, and the trailing slash still matches.
  ASSERT_GT(rig_->start_claude_in_tmux("work-7", cfg_.string() + "/"), 0);
  auto stop = act(agent(rig_->remote_home() / ".claude-sales"), "stop");
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(*stop, "Агент sales остановлен");
}

TEST_F(RemoteControl, Logs) {
  EXPECT_EQ(act(agent(cfg_), "logs"), "Удалённо: логи не найдены");

  // The crash log in the remote home is filtered on sales regardless of case, so the SALES and
  // sales lines stay and the other line goes.
  write(rig_->remote_home() / "agent-crashes.log", "SALES crashed\nother crashed\nsales again\n");
  auto crash = act(agent(cfg_), "logs");
  ASSERT_TRUE(crash);
  EXPECT_EQ(*crash, "CRASHLOG ~/agent-crashes.log (фильтр: sales)\nSALES crashed\nsales again\n");

  // Each later source takes precedence: a pane of a session owned by cfg_ wins over the crash log,
  // and a log file under cfg_/logs wins over the pane.
  ASSERT_GT(rig_->start_claude_in_tmux("sales-pane", cfg_), 0);
  auto pane = act(agent(cfg_), "logs");
  ASSERT_TRUE(pane);
  EXPECT_TRUE(pane->starts_with("PANE sales-pane\n")) << *pane;

  write(cfg_ / "logs" / "run.log", "started\nworking\n");
  auto log = act(agent(cfg_), "logs");
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "LOG " + (cfg_ / "logs" / "run.log").string() + "\nstarted\nworking\n");
}

TEST_F(RemoteControl, UnreachableMachineIsAnErrorNotAStart) {
  Agent a = agent(cfg_);
  // Port 1 refuses the connection, so every action must fail with ssh's Connection refused text
  // rather than report a start, stop or logs.
  a.connector.port = 1;
  for (std::string action : {"start", "stop", "logs"}) {
    auto r = act(a, action);
    ASSERT_FALSE(r) << action << ": " << *r;
    EXPECT_NE(r.error().find("Connection refused"), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace novra::agents::test
