// Agents on this computer: status, start, stop, restart and logs run the
// same scripts as over SSH, through /bin/sh, against real tmux (a private
// server in the test's home) and real fake-claude processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "agents/control.hpp"
#include "agents/registry.hpp"
#include "agents/status.hpp"
#include "fixture.hpp"
#include "platform/headless/headless_shell.hpp"
#include "shell/process.hpp"
#include "support/test_time.hpp"
#include "support/tmux_rig.hpp"

namespace novra::agents::test {
namespace {

namespace fs = std::filesystem;
using novra::test::TmuxRig;

const std::string kSafetyText =
    "Найдена tmux-сессия с похожим именем, но её принадлежность агенту не подтверждена по "
    "configDir — остановка пропущена (безопасность)";

class LocalControl : public AgentsTest {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (std::string(NOVRA_TEST_BIN_DIR) + ":" + old_path_).c_str(), 1);
    tmux_.emplace(home() / "rig");
    cfg_ = home() / ".claude-sales";
    write(cfg_ / "settings.json", "{}");
    age(cfg_ / "settings.json");
  }
  void TearDown() override {
    tmux_.reset();
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  Agent agent(const fs::path& cfg) const {
    return Agent{.id = "local:sales", .name = "Продажи",
                 .connector = {.kind = "local", .configDir = cfg.string()}};
  }
  Result<std::string> act(const std::string& action, bool confirm = true) {
    return control_agent(shell_, agent(cfg_), action, confirm);
  }
  AgentStatus status() const {
    auto s = agent_status_of(agent(cfg_));
    EXPECT_TRUE(s) << s.error();
    return s ? *s : AgentStatus{};
  }
  // Activity older than the sleeping window.
  static void age(const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // A start script as users write them: the assistant named bare (found on
  // the user's PATH, here the stand-ins' folder) in a tmux session.
  void write_start_script() {
    write(home() / "start-sales.sh",
          "if tmux has-session -t =sales 2>/dev/null; then echo 'already running'; exit 0; fi\n"
          "tmux new-session -d -s sales -e CLAUDE_CONFIG_DIR='" + cfg_.string() +
              "' claude --interactive\n"
          "echo started\n");
  }
  // Waits until one assistant of the folder runs, other than `old`; its pid.
  pid_t wait_running(pid_t old = -1) const {
    pid_t found = -1;
    novra::test::wait_until([&] {
      auto pids = TmuxRig::claude_of(cfg_);
      if (pids.size() == 1 && pids[0] != old) found = pids[0];
      return found > 0;
    }, std::chrono::seconds(30), std::chrono::milliseconds(10));
    return found;
  }

  std::optional<TmuxRig> tmux_;
  fs::path cfg_;
  platform::HeadlessShell shell_;
  std::string old_path_;
};

TEST_F(LocalControl, StatusOfAStoppedSleepingAndRunningAgent) {
  AgentStatus s = status();
  EXPECT_EQ(s.status, "stopped");
  EXPECT_EQ(s.detail, "Агент не запущен на этом компьютере");
  EXPECT_TRUE(s.lastActivity);
  EXPECT_FALSE(s.pid);
  EXPECT_FALSE(s.tmuxSession);

  // A session file written a moment ago, two levels down: sleeping.
  write(cfg_ / "projects" / "p" / "s1.jsonl", "{\"model\":\"claude-fable-5\"}\n");
  s = status();
  EXPECT_EQ(s.status, "sleeping");
  EXPECT_EQ(s.detail, "Процесс не запущен, но недавняя активность в конфиге");
  EXPECT_EQ(s.model, "claude-fable-5");

  // An assistant of another folder, in a session named like the agent,
  // does not make this one run.
  ASSERT_GT(tmux_->start_claude("sales", home() / ".claude-other"), 0);
  EXPECT_EQ(status().status, "sleeping");

  pid_t pid = tmux_->start_claude("work-7", cfg_);
  ASSERT_GT(pid, 0);
  s = status();
  EXPECT_EQ(s.status, "active");
  EXPECT_EQ(s.detail, "Запущен на этом компьютере, tmux work-7 (PID " + std::to_string(pid) + ")");
  EXPECT_EQ(s.tmuxSession, "work-7");
  EXPECT_EQ(s.pid, static_cast<uint32_t>(pid));
  auto health = act("health");
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(*health, "active — " + s.detail);
}

TEST_F(LocalControl, AnAssistantOutsideTmuxIsActiveWithItsProcessNamed) {
  process::Invocation plan{.program = std::string(NOVRA_TEST_BIN_DIR) + "/claude",
                           .args = {"--interactive"}};
  plan.env = process::environment_with({{"CLAUDE_CONFIG_DIR", cfg_.string()}});
  plan.capture_stdout = false;
  plan.capture_stderr = false;
  auto child = process::Child::start(plan);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_EQ(wait_running(), child->pid());
  AgentStatus s = status();
  EXPECT_EQ(s.status, "active");
  std::string note = "(процесс " + std::to_string(child->pid()) + ")";
  EXPECT_EQ(s.tmuxSession, note);
  EXPECT_EQ(s.detail, "Запущен на этом компьютере, tmux " + note + " (PID " +
                          std::to_string(child->pid()) + ")");
  // Without a session of its own there is nothing stop may kill.
  auto stop = act("stop");
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(*stop, "Агент не запущен (сессия не найдена)");
  EXPECT_TRUE(child->running());
}

// The sidebar asks its agents one after another: the first ask of an agent
// on this computer runs the status of every local agent of the registry in
// one shell (one lookup of the running assistants, counted here by the
// calls of a recording pgrep), and the others take their kept answers, each
// the answer of its own folder. A control action drops what was kept.
TEST_F(LocalControl, TheRegistrysLocalAgentsAreAskedInOneRun) {
  std::string real_pgrep;
  for (const char* dir : {"/usr/bin", "/bin"})
    if (fs::exists(fs::path(dir) / "pgrep")) real_pgrep = (fs::path(dir) / "pgrep").string();
  ASSERT_FALSE(real_pgrep.empty());
  const fs::path bin = home() / "bin", calls = home() / "pgrep-calls";
  write(bin / "pgrep", "#!/bin/sh\necho call >> '" + calls.string() + "'\nexec " + real_pgrep + " \"$@\"\n");
  fs::permissions(bin / "pgrep", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  const auto pgrep_calls = [&] {
    std::string text = fs::exists(calls) ? read(calls) : "";
    return std::count(text.begin(), text.end(), '\n');
  };

  const fs::path work = home() / ".claude-work", notes = home() / ".claude-notes";
  write(work / "settings.json", "{}");
  age(work / "settings.json");
  write(notes / "settings.json", "{}");
  pid_t pid = tmux_->start_claude("work-7", work);
  ASSERT_GT(pid, 0);
  Agent sales = agent(cfg_);
  Agent worker{.id = "local:work", .name = "Работа", .connector = {.kind = "local", .configDir = work.string()}};
  Agent notes_agent{
      .id = "local:notes", .name = "Заметки", .connector = {.kind = "local", .configDir = notes.string()}};
  Agent demo{.id = "demo", .name = "Демо", .connector = {.kind = "mock"}};
  {
    std::lock_guard lock(agents_lock());
    ASSERT_TRUE(save_agents({sales, demo, worker, notes_agent}));
  }

  const auto ask = [](const std::string& id) {
    auto s = agent_status(id);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : AgentStatus{};
  };
  EXPECT_EQ(ask("local:sales").status, "stopped");
  AgentStatus s = ask("local:work");
  EXPECT_EQ(s.status, "active");
  EXPECT_EQ(s.detail, "Запущен на этом компьютере, tmux work-7 (PID " + std::to_string(pid) + ")");
  EXPECT_EQ(ask("local:notes").status, "sleeping");
  EXPECT_EQ(ask("demo").status, "active");
  EXPECT_EQ(pgrep_calls(), 2);

  // Every kept answer was given out once: the next ask runs anew.
  EXPECT_EQ(ask("local:work").status, "active");
  EXPECT_EQ(pgrep_calls(), 4);
  auto stopped = act("stop");
  ASSERT_TRUE(stopped) << stopped.error();
  const auto before = pgrep_calls();
  EXPECT_EQ(ask("local:notes").status, "sleeping");
  EXPECT_EQ(pgrep_calls(), before + 2);
}

TEST_F(LocalControl, StartStopAndRestart) {
  auto none = act("start");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Стартовый скрипт не найден на этом компьютере. Искал: ~/start-sales.sh, "
            "~/start-local_sales.sh, ~/start-sales-pty.sh, " + cfg_.string() +
                "/start.sh, <parent>/start.sh");

  write_start_script();
  auto started = act("start");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, "Агент sales запущен");
  pid_t pid = wait_running();
  ASSERT_GT(pid, 0);
  AgentStatus s = status();
  EXPECT_EQ(s.status, "active") << s.detail;
  EXPECT_EQ(s.pid, static_cast<uint32_t>(pid));
  EXPECT_EQ(s.tmuxSession, "sales");
  EXPECT_EQ(act("start"), "Агент sales уже запущен");
  EXPECT_NE(read(data_dir() / "logs" / "app.log").find("[control] запущен агент sales (" + cfg_.string() + ")"),
            std::string::npos);

  // Stop and restart are refused without the user's confirmation, and
  // nothing is touched.
  for (std::string action : {"stop", "restart"}) {
    auto refused = act(action, false);
    ASSERT_FALSE(refused) << action;
    EXPECT_EQ(refused.error(), "Требуется подтверждение действия");
  }
  EXPECT_EQ(TmuxRig::claude_of(cfg_), std::vector<pid_t>{pid});

  auto restarted = act("restart");
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(*restarted, "Агент sales запущен");
  pid_t again = wait_running(pid);
  ASSERT_GT(again, 0);
  EXPECT_EQ(status().pid, static_cast<uint32_t>(again));

  auto stopped = act("stop");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, "Агент sales остановлен");
  EXPECT_TRUE(TmuxRig::wait_until_gone(cfg_));
  EXPECT_EQ(status().status, "stopped");
  EXPECT_EQ(act("stop"), "Агент не запущен (сессия не найдена)");
}

TEST_F(LocalControl, ASessionIsNeverKilledOnItsNameAlone) {
  auto other = home() / ".claude-other";
  ASSERT_GT(tmux_->start_claude("sales", other), 0);
  auto r = act("stop");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kSafetyText);
  EXPECT_EQ(TmuxRig::claude_of(other).size(), 1u);
  EXPECT_EQ(tmux_->tmux({"has-session", "-t", "=sales"}), 0);

  // Its own session is found whatever its name, the other one left alone.
  ASSERT_GT(tmux_->start_claude("work-7", cfg_.string() + "/"), 0);
  EXPECT_EQ(act("stop"), "Агент sales остановлен");
  EXPECT_TRUE(TmuxRig::wait_until_gone(cfg_.string() + "/"));
  EXPECT_EQ(TmuxRig::claude_of(other).size(), 1u);

  Agent bare{.id = "x", .name = "x", .connector = {.kind = "local", .configDir = " "}};
  auto unsafe = control_agent(shell_, bare, "stop", true);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error(), "Для local-агента не указан configDir — остановка по имени сессии небезопасна");
}

// The newest log file of the agent's folder, read here; only without one
// the agent's tmux pane, then its lines of the crash log, each under a
// heading in words. No marker of the scripts reaches the window.
TEST_F(LocalControl, Logs) {
  const std::string none = "Логи не найдены (нет файлов в logs/, сессии tmux и ~/agent-crashes.log)";
  EXPECT_EQ(act("logs"), none);

  // A crash log that never names the agent says nothing about it.
  write(home() / "agent-crashes.log", "other crashed\n");
  EXPECT_EQ(act("logs"), none);
  write(home() / "agent-crashes.log", "SALES crashed\r\nother crashed\nsales again\n");
  const std::string crashes =
      "В logs/ нет файлов логов — записи об агенте в ~/agent-crashes.log:\nSALES crashed\nsales again";
  EXPECT_EQ(act("logs"), crashes);

  // A pane with nothing on it is no log: the crash log still answers.
  ASSERT_GT(tmux_->start_claude("sales-blank", cfg_), 0);
  EXPECT_EQ(act("logs"), crashes);
  EXPECT_EQ(act("stop"), "Агент sales остановлен");
  ASSERT_TRUE(TmuxRig::wait_until_gone(cfg_));

  // The assistant's screen, without the blank rows under it.
  write(cfg_ / "scenario.json",
        R"({"steps": [{"line": "Добро пожаловать"}, {"line": ""}, {"line": "> жду задачу"}], "stay": true})");
  ASSERT_GT(tmux_->start_claude("sales-pane", cfg_), 0);
  const std::string pane =
      "В logs/ нет файлов логов — экран агента в tmux (сессия sales-pane):\nДобро пожаловать\n\n> жду задачу";
  Result<std::string> seen = fail("не спрошено");
  novra::test::wait_until([&] { return (seen = act("logs")) && *seen == pane; }, std::chrono::seconds(30),
                          std::chrono::milliseconds(50));
  EXPECT_EQ(seen, pane);

  // The newest *.log file wins, its last 50 lines with the carriage returns
  // of a Windows-written log gone; B.LOG is no log.
  std::string lines;
  for (int i = 1; i <= 60; ++i) lines += "line " + std::to_string(i) + "\r\n";
  write(cfg_ / "logs" / "a.log", "old\n");
  write(cfg_ / "logs" / "b.log", lines);
  write(cfg_ / "logs" / "B.LOG", "not a log by its extension\n");
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(cfg_ / "logs" / "a.log", now - std::chrono::hours(1));
  fs::last_write_time(cfg_ / "logs" / "b.log", now - std::chrono::minutes(1));
  fs::last_write_time(cfg_ / "logs" / "B.LOG", now);
  std::string expected = "Лог " + (cfg_ / "logs" / "b.log").string() + ":";
  for (int i = 11; i <= 60; ++i) expected += "\nline " + std::to_string(i);
  EXPECT_EQ(act("logs"), expected);

  // The newest log is shown whatever it holds, also while the pane is there
  // to fall back on: bytes that are not UTF-8 become U+FFFD as in the
  // scripts' output, and blank lines are shown as they are.
  const std::string c_log = "Лог " + (cfg_ / "logs" / "c.log").string() + ":\n";
  struct Case {
    const char* what;
    std::string content;
    std::string shown;
  };
  const Case cases[] = {
      {"a Latin-1 byte", "первая\r\ncaf\xe9 au lait\r\n", "первая\ncaf\uFFFD au lait"},
      {"bytes that are no text", "\xff\xfe binary\n", "\uFFFD\uFFFD binary"},
      {"a write cut inside a character", "готово\nзапис\xd1", "готово\nзапис\uFFFD"},
      {"a cut three-byte character", "цена 5\xe2\x82\nдальше\n", "цена 5\uFFFD\nдальше"},
      {"only blank lines", "\n  \n", "\n  "},
      {"blank lines first", "\n\nпосле пустых\n", "\n\nпосле пустых"},
      {"an empty file", "", ""},
      {"a plain log", "обычная строка\r\n", "обычная строка"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(cfg_ / "logs" / "c.log", c.content);
    EXPECT_EQ(act("logs"), c_log + c.shown);
  }

  // Of a log larger than what is read of it, only whole lines are shown.
  std::string big(5u << 20, 'x');
  big += "\nпоследняя строка\n";
  write(cfg_ / "logs" / "c.log", big);
  EXPECT_EQ(act("logs"), "Лог " + (cfg_ / "logs" / "c.log").string() + ":\nпоследняя строка");

  Agent bare{.id = "x", .name = "x", .connector = {.kind = "local"}};
  auto r = control_agent(shell_, bare, "logs", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Для local-агента не указан configDir");
}

}  // namespace
}  // namespace novra::agents::test
