// Agent status by connector kind: the remote script over a real sshd with a
// fake claude in a private tmux, the health address over a loopback HTTP
// server, and the fixed answers.
#include "agents/status.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "fake_ssh.hpp"
#include "fixture.hpp"
#include "model/printed_text.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_time.hpp"
#include "support/tmux_rig.hpp"

namespace novra::agents::test {
namespace {

namespace fs = std::filesystem;
using novra::test::SshRig;

Agent agent_of(Connector c, std::string id = "a1", std::string name = "Агент") {
  return Agent{.id = std::move(id), .name = std::move(name), .connector = std::move(c)};
}

// Values are trimmed of blanks and of a trailing CR. RUNPID takes a leading "+" and only values
// that fit in 32 unsigned bits: 4294967295 is kept, 4294967296 is dropped. MT keeps its sign and
// falls back to 0 when it is not a number. A later SESSION replaces an earlier one; a later MODEL
// does too, unless it is empty. Unknown lines are ignored.
TEST(ParseStatusOutput, Lines) {
  struct Case {
    std::string out;
    std::string session;
    std::optional<uint32_t> pid;
    int64_t mt;
    std::optional<std::string> model;
  } cases[] = {
      {"SESSION=\nRUNPID=\nMT=0\nMODEL=\n", "", {}, 0, {}},
      {"SESSION=\nRUNPID=4242\nMT=17\nMODEL=claude-x\n", "", 4242u, 17, "claude-x"},
      {"SESSION= dev \r\nRUNPID=+7\r\nMT=+5\r\n", "dev", 7u, 5, {}},
      {"RUNPID=abc\nMT=-3\n", "", {}, -3, {}},
      {"RUNPID=4294967296\nMT=x\n", "", {}, 0, {}},
      {"RUNPID=4294967295\n", "", 4294967295u, 0, {}},
      {"MODEL=first\nMODEL=\n", "", {}, 0, "first"},
      {"MODEL=first\nMODEL=second\nnoise\n", "", {}, 0, "second"},
      {"SESSION=a\nSESSION=b\n", "b", {}, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_status_output(c.out);
    EXPECT_EQ(r.session, c.session) << c.out;
    EXPECT_EQ(r.run_pid, c.pid) << c.out;
    EXPECT_EQ(r.mt, c.mt) << c.out;
    EXPECT_EQ(r.model, c.model) << c.out;
  }
}

// A run pid makes the status active, and a non-empty session also puts tmux and the session name
// into the detail. Without a pid, an mt within the recent window gives sleeping, with lastActivity
// as local time text, while mt 0 gives stopped with neither activity nor model. Against now:
// now-100 is sleeping, now-600 is stopped, and now+50, in the future, still counts as sleeping.
TEST(SshStatusFromReport, Outcomes) {
  const int64_t now = 1'800'000'000;
  auto stopped = ssh_status_from_report({.mt = 0}, "u@h", now);
  EXPECT_EQ(stopped.status, "stopped");
  EXPECT_EQ(stopped.detail, "Агент не запущен на удалённой машине");
  EXPECT_FALSE(stopped.lastActivity);
  EXPECT_FALSE(stopped.model);

  auto active = ssh_status_from_report({.session = "", .run_pid = 4242}, "u@h", now);
  EXPECT_EQ(active.status, "active");
  EXPECT_EQ(active.detail, "Запущен на u@h (PID 4242)");
  EXPECT_EQ(active.pid, 4242u);
  EXPECT_FALSE(active.tmuxSession);

  auto in_tmux = ssh_status_from_report({.session = "novra-sales", .run_pid = 1, .model = "m"}, "mac", now);
  EXPECT_EQ(in_tmux.detail, "Запущен на mac, tmux novra-sales (PID 1)");
  EXPECT_EQ(in_tmux.tmuxSession, "novra-sales");
  EXPECT_EQ(in_tmux.model, "m");

  auto sleeping = ssh_status_from_report({.mt = now - 100}, "h", now);
  EXPECT_EQ(sleeping.status, "sleeping");
  EXPECT_EQ(sleeping.detail, "Процесс не запущен, но недавняя активность в конфиге");
  EXPECT_EQ(sleeping.lastActivity, model::local_time_text(now - 100));
  EXPECT_FALSE(sleeping.pid);

  EXPECT_EQ(ssh_status_from_report({.mt = now - 600}, "h", now).status, "stopped");
  EXPECT_EQ(ssh_status_from_report({.mt = now + 50}, "h", now).status, "sleeping");
}

TEST(HealthUrl, BaseAddress) {
  EXPECT_EQ(health_url("https://bridge.example/api/agents/3/"), "https://bridge.example/healthz");
  EXPECT_EQ(health_url("http://127.0.0.1:8080/api/agents/7"), "http://127.0.0.1:8080/healthz");
  EXPECT_EQ(health_url("http://h"), "http://h/healthz");
  EXPECT_EQ(health_url("host/x/"), "host/x/healthz");
}

class Status : public AgentsTest {};

// Kinds are matched case-sensitively, so "Local" is unknown. A missing required field, or an empty
// url, yields an error status rather than an error result. None of these answers carries a pid.
TEST_F(Status, FixedAnswersByKind) {
  struct Case {
    Connector connector;
    std::string status, detail;
  } cases[] = {
      {{.kind = "mock"}, "active", "Демо-агент (mock) — всегда онлайн"},
      {{.kind = "Local"}, "unknown", "Неизвестный тип коннектора: Local"},
      {{.kind = "local"}, "error", "Для local-агента не указан configDir"},
      {{.kind = "http"}, "error", "Для http-агента не указан url"},
      {{.kind = "http", .url = ""}, "error", "Для http-агента не указан url"},
  };
  for (const auto& c : cases) {
    auto s = agent_status_of(agent_of(c.connector));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->status, c.status);
    EXPECT_EQ(s->detail, c.detail);
    EXPECT_FALSE(s->pid);
  }
}

// Its process is looked up as on another machine (local_control_test.cpp);
// here, what its folder alone gives.
TEST_F(Status, LocalAgentWithoutAProcessReportsActivityAndModel) {
  // A config folder that does not exist is stopped, with no activity or model. Writing
  // settings.json both counts as recent activity, which gives sleeping, and supplies the model.
  novra::test::TmuxRig tmux(home() / "rig");
  auto cfg = home() / ".claude-work";
  auto s = agent_status_of(agent_of({.kind = "local", .configDir = cfg.string()}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->status, "stopped");
  EXPECT_EQ(s->detail, "Агент не запущен на этом компьютере");
  EXPECT_FALSE(s->lastActivity);
  EXPECT_FALSE(s->model);
  EXPECT_FALSE(s->pid);

  write(cfg / "settings.json", "{\"model\":\"claude-local\"}");
  s = agent_status_of(agent_of({.kind = "local", .configDir = cfg.string()}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->status, "sleeping");
  EXPECT_TRUE(s->lastActivity);
  EXPECT_EQ(s->model, "claude-local");
}

TEST_F(Status, HttpAgentAsksTheHealthAddress) {
  httplib::Server server;
  std::atomic<int> code{200};
  std::atomic<int> hits{0};
  // The handler answers with whatever code is current and counts its hits. hits equal to 2 shows
  // each check makes exactly one request, always to /healthz, whatever path the url has.
  server.Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = code;
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/agents/3/";

  auto ok = agent_status_of(agent_of({.kind = "http", .url = url}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, "active");
  EXPECT_EQ(ok->detail, "Доступен через мост NOVRA");

  code = 503;
  auto down = agent_status_of(agent_of({.kind = "http", .url = url}));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, "error");
  EXPECT_TRUE(down->detail.starts_with("Мост NOVRA недоступен: ")) << down->detail;
  EXPECT_EQ(hits, 2);

  server.stop();
  t.join();
  // Once the server has stopped the connection fails, and that is still an error status with the
  // same prefix, not an error result.
  auto gone = agent_status_of(agent_of({.kind = "http", .url = url}));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, "error");
  EXPECT_TRUE(gone->detail.starts_with("Мост NOVRA недоступен: ")) << gone->detail;
}

// A missing configDir, a missing host, and a host that starts with a hyphen each come back as
// error results, not as statuses.
TEST_F(Status, SshAgentErrorsBeforeAnyConnection) {
  auto no_cfg = agent_status_of(agent_of({.kind = "ssh", .host = "h"}));
  ASSERT_FALSE(no_cfg);
  EXPECT_EQ(no_cfg.error(), "Для ssh-агента не указан configDir");
  auto no_host = agent_status_of(agent_of({.kind = "ssh", .configDir = "/c"}));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error(), "Для ssh-коннектора нужен host");
  auto option = agent_status_of(agent_of({.kind = "ssh", .configDir = "/c", .host = "-oProxyCommand=x"}));
  ASSERT_FALSE(option);
}

// Each answer sets what the next ssh run prints and its exit code. Exit 0 is parsed into active,
// with the detail naming user@host built from the connector. Exit 255 is no-connection, with the
// SSH-error prefix and the first line left after the notices. Any other failing exit is also
// no-connection.
TEST_F(Status, SshAnswersAreReadByExitCode) {
  FakeSsh ssh(home() / "fake");
  Agent a = agent_of({.kind = "ssh", .configDir = "/c", .host = "mac.local", .user = "anna"});

  ssh.answer("SESSION=dev\nRUNPID=42\nMT=0\nMODEL=claude-x\n");
  auto s = agent_status_of(a);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "active");
  EXPECT_EQ(s->detail, "Запущен на anna@mac.local, tmux dev (PID 42)") << "the agent's own machine";

  ssh.answer("", "Warning: Permanently added 'mac.local' (ED25519) to the list of known hosts.\r\n"
                 "anna@mac.local: Permission denied (publickey).\r\n", 255);
  s = agent_status_of(a);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "no-connection");
  EXPECT_EQ(s->detail, "SSH-ошибка: anna@mac.local: Permission denied (publickey).");
  EXPECT_FALSE(s->lastActivity);

  ssh.answer("SESSION=x\nRUNPID=1\n", "", 1);
  s = agent_status_of(a);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "no-connection") << "the output of a failed run is not read";
}

TEST_F(Status, MissingSshProgramIsNoConnection) {
  fs::create_directories(home() / "empty-bin");
  std::string old = std::getenv("PATH");
  ::setenv("PATH", (home() / "empty-bin").c_str(), 1);
  auto s = agent_status_of(agent_of({.kind = "ssh", .configDir = "/c", .host = "mac.local"}));
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "no-connection");
  EXPECT_TRUE(s->detail.starts_with("Нет соединения с mac.local: Не удалось запустить ssh: "))
      << s->detail;
}

// Over a real sshd, with the assistant running in the remote side's tmux.
class SshStatus : public AgentsTest {
 protected:
  void SetUp() override {
    auto rig = SshRig::start({.dir = home() / "rig"});
    ASSERT_TRUE(rig) << rig.error();
    rig_ = std::move(*rig);
    rig_->use_on_path();
  }
  void TearDown() override { rig_.reset(); }
  Agent ssh_agent(const fs::path& cfg) const {
    return agent_of({.kind = "ssh", .configDir = cfg.string(), .host = rig_->host(),
                     .port = rig_->port(), .user = rig_->user(),
                     .keyPath = rig_->client_key().string()});
  }
  std::unique_ptr<SshRig> rig_;
};

// The pid and tmux session come from the program running in the rig's tmux. The model comes from
// the JSON line of the session file. The detail names the rig's user at 127.0.0.1.
TEST_F(SshStatus, RunningAssistantInTmux) {
  auto cfg = rig_->remote_home() / ".claude-sales";
  write(cfg / "projects" / "p" / "s.jsonl", "{\"model\":\"claude-sonnet-4\"}\n");
  pid_t pid = rig_->start_claude_in_tmux("novra-sales", cfg);
  ASSERT_GT(pid, 0);
  auto s = agent_status_of(ssh_agent(cfg));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->status, "active") << s->detail << "\n" << rig_->sshd_log();
  EXPECT_EQ(s->detail, "Запущен на " + rig_->user() + "@127.0.0.1, tmux novra-sales (PID " +
                           std::to_string(pid) + ")");
  EXPECT_EQ(s->tmuxSession, "novra-sales");
  EXPECT_EQ(s->pid, static_cast<uint32_t>(pid));
  EXPECT_EQ(s->model, "claude-sonnet-4");
  EXPECT_TRUE(s->lastActivity);
}

// A fresh settings.json gives sleeping. Backdated by two hours it is outside the recent window, so
// the agent is stopped but lastActivity is still reported. A folder that does not exist is stopped
// without lastActivity.
TEST_F(SshStatus, NotRunningWithAndWithoutRecentActivity) {
  auto cfg = rig_->remote_home() / ".claude-idle";
  write(cfg / "settings.json", "{}");
  auto s = agent_status_of(ssh_agent(cfg));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->status, "sleeping");

  fs::last_write_time(cfg / "settings.json", fs::file_time_type::clock::now() - std::chrono::hours(2));
  s = agent_status_of(ssh_agent(cfg));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "stopped");
  EXPECT_TRUE(s->lastActivity);

  s = agent_status_of(ssh_agent(rig_->remote_home() / ".claude-missing"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "stopped");
  EXPECT_FALSE(s->lastActivity);
}

TEST_F(SshStatus, ClosedPortIsNoConnection) {
  Agent a = ssh_agent(rig_->remote_home() / ".claude-x");
  a.connector.port = 1;
  auto s = agent_status_of(a);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "no-connection");
  // ssh exits 255 on the refused port, and its own connect error becomes the detail after the
  // SSH-error prefix.
  EXPECT_EQ(s->detail, "SSH-ошибка: ssh: connect to host 127.0.0.1 port 1: Connection refused");
}

// The prelude's 120-second sleep keeps the status script from ever answering. The run is cut at
// the fixed 15-second limit and reported as no-connection with the timeout text. Afterwards no
// process naming the rig's port remains.
TEST(SshStatusSlow, ScriptThatNeverEndsIsCutAfterFifteenSeconds) {
  novra::test::TempHome home;
  auto rig = SshRig::start({.dir = home.path() / "rig", .remote_prelude = "sleep 120"});
  ASSERT_TRUE(rig) << rig.error();
  (*rig)->use_on_path();
  auto start = std::chrono::steady_clock::now();
  auto s = agent_status_of(agent_of({.kind = "ssh", .configDir = "/c", .host = "127.0.0.1",
                                     .port = (*rig)->port(), .user = (*rig)->user(),
                                     .keyPath = (*rig)->client_key().string()}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "no-connection");
  EXPECT_EQ(s->detail, "Нет соединения с 127.0.0.1: Превышен таймаут SSH");
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(15) + novra::test::scaled(std::chrono::seconds(6)));
  EXPECT_TRUE(SshRig::processes_with_cmdline({"-p", std::to_string((*rig)->port())}).empty());
}

}  // namespace
}  // namespace novra::agents::test
