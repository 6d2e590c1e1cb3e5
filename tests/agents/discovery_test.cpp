// Finding configuration folders on this computer and, over a real sshd, on
// "another machine" whose home is a fixture folder.
#include "agents/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "agents/model_detect.hpp"
#include "agents/remote_scripts.hpp"
#include "fixture.hpp"
#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "shell/process.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_time.hpp"

namespace novra::agents::test {
namespace {

namespace fs = std::filesystem;
using novra::test::SshRig;

// Converts Unix seconds to the filesystem clock through from_sys, so tests can pin the times that
// discovery compares and prints.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(
                             std::chrono::seconds(unix_seconds))));
}

// Discovery scans the fixture's home(), so each test sees only the folders it writes.
class LocalDiscovery : public AgentsTest {};

// A folder counts only when it is a directory named .claude or .claude-something that holds
// CLAUDE.md or settings.json. MEMORY.md alone sets hasMemory.
TEST_F(LocalDiscovery, FindsConfigurationFoldersAndFillsRecords) {
  write(home() / ".claude-beta" / "settings.json", "{\"model\":\"claude-haiku\"}");
  write(home() / ".claude-Alpha" / "CLAUDE.md", "\n###\n##  Project Alpha\n");
  write(home() / ".claude-Alpha" / "MEMORY.md", "");
  write(home() / ".claude" / "CLAUDE.md", "");  // reported, no role
  write(home() / ".claude-old" / "notes.txt", "");  // neither file: not an installation
  write(home() / ".claude.json", "{}");            // a file, not a folder
  write(home() / ".claudex", "");                  // too short a file anyway
  fs::create_directories(home() / "work");

  auto list = discover_local_agents();
  std::vector<std::string> names;
  for (const auto& a : list) names.push_back(a.name);
  // Local records come back in this fixed order regardless of creation order.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "claude"}));

  const auto& alpha = list[0];
  EXPECT_EQ(alpha.configDir, (home() / ".claude-Alpha").string());
  EXPECT_EQ(alpha.machine, "local");
  EXPECT_FALSE(alpha.running);
  EXPECT_FALSE(alpha.pid);
  EXPECT_FALSE(alpha.tmuxSession);
  EXPECT_TRUE(alpha.hasMemory);
  EXPECT_EQ(alpha.role, "Project Alpha");
  EXPECT_FALSE(alpha.lastActivity) << "no settings.json, projects or logs";
  EXPECT_EQ(alpha.suggestedConnector,
            (Connector{.kind = "local", .configDir = (home() / ".claude-Alpha").string()}));

  // beta's model comes from settings.json. Its lastActivity is set because settings.json exists
  // with the write time.
  EXPECT_EQ(list[1].model, "claude-haiku");
  EXPECT_TRUE(list[1].lastActivity);
  EXPECT_FALSE(list[2].role);
}

// Memory is found in projects/p1/memory without any MEMORY.md. Every other entry is pinned back to
// 1000000000, so the newest time can only be the session file's, two levels below projects.
TEST_F(LocalDiscovery, MemoryInAProjectAndActivityTwoLevelsDown) {
  auto dir = home() / ".claude-mem";
  write(dir / "settings.json", "{}");
  write(dir / "projects" / "p1" / "memory" / "note.md", "x");
  write(dir / "projects" / "p1" / "session.jsonl", "");
  set_mtime(dir / "settings.json", 1000000000);
  set_mtime(dir / "projects" / "p1" / "memory", 1000000000);
  set_mtime(dir / "projects" / "p1", 1000000000);
  set_mtime(dir / "projects", 1000000000);
  set_mtime(dir / "projects" / "p1" / "session.jsonl", 1700000000);
  auto list = discover_local_agents();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].hasMemory);
  EXPECT_EQ(list[0].lastActivity, model::local_time_text(1700000000));
}

// 100 Cyrillic letters in the first line come back as a role of exactly 80 characters.
TEST_F(LocalDiscovery, RoleOfEightyCyrillicCharacters) {
  std::string line;
  for (int i = 0; i < 100; ++i) line += "р";
  write(home() / ".claude-ru" / "CLAUDE.md", line + "\n");
  auto list = discover_local_agents();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0].role);
  EXPECT_EQ(model::char_count(*list[0].role), 80u);
}

// Locally a folder whose name is not valid UTF-8 is dropped entirely, unlike remote output, which
// is decoded with replacement characters.
TEST_F(LocalDiscovery, NonUtf8FolderNamesAreLeftOut) {
  write(home() / ".claude-\xff" / "settings.json", "{}");
  write(home() / ".claude-ok" / "settings.json", "{}");
  auto list = discover_local_agents();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "ok");
}

// Every file the scan reads, once as a folder: the folder is still reported
// (without what that file would have given) and so is every other one.
TEST_F(LocalDiscovery, AnEntryThatIsNotAFileCountsAsMissing) {
  write(home() / ".claude-good" / "CLAUDE.md", "# Good\n");
  // CLAUDE.md is a directory here, so no role.
  fs::create_directories(home() / ".claude-role" / "CLAUDE.md");
  write(home() / ".claude-settings" / "CLAUDE.md", "# Settings\n");
  // settings.json as a directory leaves the model unset, but the role is still read from
  // CLAUDE.md.
  fs::create_directories(home() / ".claude-settings" / "settings.json");
  write(home() / ".claude-session" / "settings.json", "{\"model\":\"claude-from-settings\"}");
  // A session file that is a directory is skipped, so the model falls back to settings.json.
  fs::create_directories(home() / ".claude-session" / "projects" / "p" / "s.jsonl");
  write(home() / ".claude-script" / "settings.json", "{}");
  // start-script.sh is the start script for the folder "script"; as a directory it gives no model.
  fs::create_directories(home() / "start-script.sh");
  fs::create_directories(home() / ".claude-fifo");
  // Opening a FIFO for reading blocks until a writer appears. The test finishing with an unset
  // role shows the scan never opens it that way.
  ASSERT_EQ(::mkfifo((home() / ".claude-fifo" / "CLAUDE.md").c_str(), 0600), 0);

  auto list = discover_agents(std::nullopt);
  ASSERT_TRUE(list) << list.error();
  std::map<std::string, DiscoveredAgent> by_name;
  for (auto& a : *list) by_name[a.name] = a;
  // Six records: good, role, settings, session, script and fifo.
  ASSERT_EQ(by_name.size(), 6u);
  EXPECT_EQ(by_name["good"].role, "Good");
  EXPECT_FALSE(by_name["role"].role);
  EXPECT_EQ(by_name["settings"].role, "Settings");
  EXPECT_FALSE(by_name["settings"].model);
  EXPECT_EQ(by_name["session"].model, "claude-from-settings");
  EXPECT_FALSE(by_name["script"].model);
  EXPECT_FALSE(by_name["fifo"].role) << "a pipe is never waited on";
}

TEST_F(LocalDiscovery, DiscoverAgentsWithoutTargetScansHere) {
  write(home() / ".claude-here" / "settings.json", "{}");
  auto list = discover_agents(std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "here");
  // discover_agents also writes the local count into the app log under data_dir().
  EXPECT_NE(read(data_dir() / "logs" / "app.log").find("найдено локальных агентов: 1"),
            std::string::npos);
}

// --- model detection ---

class ModelDetection : public AgentsTest {};

// The newest .jsonl across all projects is the one read. Within it the last line's model, which
// lacks the prefix the other two share, is passed over for the one before it.
TEST_F(ModelDetection, NewestSessionFileWins) {
  auto cfg = home() / ".claude-m";
  write(cfg / "projects" / "a" / "old.jsonl", "{\"model\":\"claude-old\"}\n");
  write(cfg / "projects" / "b" / "new.jsonl",
        "{\"model\":\"claude-sonnet-4\"}\n{\"model\":\"claude-opus-4\"}\n{\"model\":\"gpt-x\"}\n");
  set_mtime(cfg / "projects" / "a" / "old.jsonl", 1000);
  set_mtime(cfg / "projects" / "b" / "new.jsonl", 2000);
  EXPECT_EQ(detect_agent_model("m", cfg.string()), "claude-opus-4");

  // A newer session without a model: the start script is asked next.
  write(cfg / "projects" / "c" / "newest.jsonl", "{}\n");
  set_mtime(cfg / "projects" / "c" / "newest.jsonl", 3000);
  write(home() / "start-m.sh", "exec claude --model 'claude-sonnet-4'\n");
  EXPECT_EQ(detect_agent_model("m", cfg.string()), "claude-sonnet-4");
}

// The only model line sits before 300000 filler bytes, so a tail-only read never sees it.
TEST_F(ModelDetection, OnlyTheTailOfALargeSessionIsRead) {
  auto cfg = home() / ".claude-big";
  std::string text = "{\"model\":\"claude-early\"}\n" + std::string(300000, 'x');
  write(cfg / "projects" / "p" / "s.jsonl", text);
  EXPECT_EQ(detect_agent_model("big", cfg.string()), std::nullopt);
}

// A value may follow a space or "=" and may be quoted with either quote. "--model" with nothing
// after, or a bare "--model=", gives nullopt. An empty quoted value after "=" is returned as "",
// while one after a space is passed over for a later flag.
TEST(StartScriptModel, Forms) {
  struct Case {
    std::string script;
    std::optional<std::string> model;
  } cases[] = {
      {"claude --model 'claude-sonnet-4'", "claude-sonnet-4"},
      {"claude --model=opus", "opus"},
      {"claude --model", std::nullopt},
      {"claude --model='' --model x", ""},
      {"claude --model '' --model later", "later"},
      {"claude --model=", std::nullopt},
      {"claude\t--model\n\"haiku\"", "haiku"},
  };
  for (const auto& c : cases) EXPECT_EQ(start_script_model(c.script), c.model) << c.script;
}

// An empty "model" falls through to env ANTHROPIC_MODEL, and invalid JSON gives nullopt. A start
// script is consulted before settings, and its empty --model='' returns "" even though settings
// names a model.
TEST_F(ModelDetection, SettingsFileLast) {
  auto cfg = home() / ".claude-s";
  write(cfg / "settings.json", "{\"model\":\"\",\"env\":{\"ANTHROPIC_MODEL\":\"from-env\"}}");
  EXPECT_EQ(detect_agent_model("s", cfg.string()), "from-env");
  write(cfg / "settings.json", "{\"model\":\"direct\"}");
  EXPECT_EQ(detect_agent_model("s", cfg.string()), "direct");
  write(cfg / "settings.json", "{not json");
  EXPECT_EQ(detect_agent_model("s", cfg.string()), std::nullopt);
  write(home() / "start-s.sh", "claude --model=''");
  write(cfg / "settings.json", "{\"model\":\"direct\"}");
  EXPECT_EQ(detect_agent_model("s", cfg.string()), "") << "an empty --model= ends the search";
}

// --- the discovery script itself, run by a local shell against a fixture home ---

class DiscoveryScript : public AgentsTest {
 protected:
  // Assistants that other tests run on this machine show up as processes;
  // only the folders of this test's home count here.
  std::vector<DiscoveredAgent> parse_ours(const std::string& out) {
    std::vector<DiscoveredAgent> mine;
    // Only record parsing matters here, so the target carries just a host. The home-prefix filter
    // drops records for folders outside this test.
    for (auto& a : parse_ssh_output(out, SshTarget{.host = "h"}, "h"))
      if (a.configDir.starts_with(home().string())) mine.push_back(std::move(a));
    return mine;
  }
  std::string run_script() {
    // HOME points the script at the fixture home. TMUX_TMPDIR points tmux's socket lookup into it,
    // so sessions of other tmux servers are not seen.
    process::Invocation plan{.program = "/bin/sh", .args = {"-c", discovery_script()}};
    plan.env = process::environment_with({{"HOME", home().string()}, {"TMUX_TMPDIR", (home() / "tmux").string()}});
    // Only a bound for a hung script: on a machine busy with the whole
    // suite it may need far longer than when idle.
    auto r = process::run(plan, std::chrono::seconds(60));
    EXPECT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    // On a failed run an empty string is returned, so the callers' size assertions report the
    // problem with the output.
    return r ? r->out : "";
  }
};

// The role skips the "#" and blank lines and is cut to 80 characters. A file named memory under
// projects/p still counts as memory. lastActivity is CLAUDE.md's pinned time, the newer of the two
// pinned times.
TEST_F(DiscoveryScript, PrintsBlocksAndEndsWithSuccess) {
  std::string line;
  for (int i = 0; i < 100; ++i) line += "ш";
  write(home() / ".claude-dev" / "CLAUDE.md", "#\n\n## " + line + "\n");
  write(home() / ".claude-dev" / "projects" / "p" / "memory", "");
  set_mtime(home() / ".claude-dev" / "CLAUDE.md", 1700000000);
  set_mtime(home() / ".claude-dev" / "projects", 1600000000);
  write(home() / ".claude-plain" / "settings.json", "{}");
  // The last folder has a start script without a model: the script must still
  // end with success.
  write(home() / "start-plain.sh", "#!/bin/sh\nexec claude\n");
  std::string out = run_script();
  auto list = parse_ours(out);
  ASSERT_EQ(list.size(), 2u) << out;
  EXPECT_EQ(list[0].name, "dev");
  EXPECT_TRUE(list[0].hasMemory);
  ASSERT_TRUE(list[0].role) << out;
  EXPECT_EQ(*list[0].role, model::first_chars(line, 80));
  EXPECT_EQ(list[0].lastActivity, model::local_time_text(1700000000));
  EXPECT_FALSE(list[1].hasMemory);
  EXPECT_FALSE(list[1].role);
}

// .claude sorts before .claude-a. Its model comes from start-claude.sh even though the line
// continues with a backslash. .claude-a takes the last model in its session file.
TEST_F(DiscoveryScript, ModelsFromSessionFilesAndStartScripts) {
  write(home() / ".claude-a" / "settings.json", "{}");
  write(home() / ".claude-a" / "projects" / "p" / "s.jsonl",
        "{\"model\":\"claude-one\"}\n{\"model\":\"claude-two\"}\n");
  write(home() / ".claude" / "settings.json", "{}");
  write(home() / "start-claude.sh", "exec claude --model claude-from-script \\\n --verbose\n");
  auto list = parse_ours(run_script());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "claude");
  EXPECT_EQ(list[0].model, "claude-from-script");
  EXPECT_EQ(list[1].model, "claude-two");
}

// --- over a real sshd ---

class SshDiscovery : public AgentsTest {
 protected:
  // If the sshd rig fails to start, SetUp aborts and no test body runs; use_on_path is called
  // before any test body.
  void SetUp() override {
    auto rig = SshRig::start({.dir = home() / "rig"});
    ASSERT_TRUE(rig) << rig.error();
    rig_ = std::move(*rig);
    rig_->use_on_path();
  }
  void TearDown() override { rig_.reset(); }
  // Builds the connection details from the rig; its host appears in records as 127.0.0.1.
  SshTarget target() const {
    return SshTarget{.host = rig_->host(), .port = rig_->port(), .user = rig_->user(),
                     .keyPath = rig_->client_key().string()};
  }
  std::vector<DiscoveredAgent> ours(const std::vector<DiscoveredAgent>& all) const {
    // Other tests may run assistants of their own on this machine.
    std::vector<DiscoveredAgent> mine;
    for (const auto& a : all)
      if (a.configDir.starts_with(rig_->remote_home().string())) mine.push_back(a);
    return mine;
  }
  std::unique_ptr<SshRig> rig_;
};

TEST_F(SshDiscovery, FindsFoldersSessionsAndRunningAssistants) {
  auto remote = rig_->remote_home();
  // Running assistants are matched to folders by their last path component
  // too, and other tests run assistants on this machine: the folder names of
  // this test are its own.
  std::string tag = "-" + home().filename().string();
  // All three folder names carry the tag, so the last-component matching of running assistants
  // cannot pick up another test's processes.
  std::string dev_dir = ".claude-dev" + tag, idle_dir = ".claude-idle" + tag, ops_dir = ".claude-ops" + tag;
  write(remote / dev_dir / "CLAUDE.md", "# Разработка бэкенда\n");
  write(remote / dev_dir / "projects" / "p" / "s.jsonl", "{\"model\":\"claude-sonnet-4\"}\n");
  write(remote / idle_dir / "settings.json", "{}");
  // No CLAUDE.md or settings.json, so this folder must not be reported.
  write(remote / ".claude-none" / "x.txt", "");
  // An assistant running from a folder elsewhere on the machine.
  write(remote / "srv" / ops_dir / "settings.json", "{}");
  ASSERT_GT(rig_->start_claude_in_tmux("dev", remote / dev_dir), 0);
  // ops has no session file or start script, so its expected model can come only from the --model
  // argument passed when starting it.
  ASSERT_GT(rig_->start_claude_in_tmux("ops", remote / "srv" / ops_dir, {"--model", "claude-opus-4"}), 0);

  auto result = discover_agents(target());
  ASSERT_TRUE(result) << result.error() << "\n" << rig_->sshd_log();
  auto list = ours(*result);
  // dev, idle and ops; .claude-none is left out.
  ASSERT_EQ(list.size(), 3u);
  std::string dest = rig_->user() + "@127.0.0.1";

  const auto& dev = list[0];
  EXPECT_EQ(dev.name, "dev" + tag);
  EXPECT_EQ(dev.machine, dest);
  EXPECT_TRUE(dev.running);
  EXPECT_EQ(dev.tmuxSession, "dev");
  EXPECT_EQ(dev.role, "Разработка бэкенда");
  EXPECT_EQ(dev.model, "claude-sonnet-4");
  EXPECT_TRUE(dev.lastActivity);
  EXPECT_EQ(dev.suggestedConnector,
            (Connector{.kind = "ssh", .configDir = (remote / dev_dir).string(),
                       .host = "127.0.0.1", .port = rig_->port(), .user = rig_->user(),
                       .keyPath = rig_->client_key().string()}));

  EXPECT_EQ(list[1].name, "idle" + tag);
  EXPECT_FALSE(list[1].running);

  EXPECT_EQ(list[2].name, "ops" + tag);
  EXPECT_EQ(list[2].configDir, (remote / "srv" / ops_dir).string());
  EXPECT_TRUE(list[2].running);
  EXPECT_EQ(list[2].model, "claude-opus-4");
}

TEST_F(SshDiscovery, RefusedKeyAndClosedPortAreConnectionErrors) {
  // A freshly made key that the rig does not know, so sshd denies it and the stderr is mapped to
  // the access-denied message.
  ASSERT_EQ(novra::test::run_quiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                    (home() / "other").string()}),
            0);
  SshTarget refused = target();
  refused.keyPath = (home() / "other").string();
  auto r = discover_agents(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Не удалось подключиться к " + rig_->user() +
                           "@127.0.0.1 по SSH: доступ запрещён — проверьте пользователя и SSH-ключ");

  SshTarget closed = target();
  // Port 1 has no listener, so the connection is refused and mapped to the closed-port message.
  closed.port = 1;
  r = discover_agents(closed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Не удалось подключиться к " + rig_->user() +
                           "@127.0.0.1 по SSH: соединение отклонено — SSH-порт закрыт");
}

// Each value is rejected before ssh runs. A leading dash in host, user or key path would be read
// by ssh as an option, and a space makes the host invalid.
TEST_F(SshDiscovery, BadHostsNeverReachSsh) {
  struct Case {
    SshTarget target;
    std::string error;
  } cases[] = {
      {SshTarget{.host = "-oProxyCommand=touch pwned"},
       "Адрес машины агента не может начинаться с дефиса: -oProxyCommand=touch pwned — так "
       "выглядит опция ssh, а не узел"},
      {SshTarget{.host = "h", .user = "-l"},
       "Имя пользователя не может начинаться с дефиса: -l — так выглядит опция ssh"},
      {SshTarget{.host = "two words"}, "Недопустимый адрес машины агента: two words"},
      {SshTarget{.host = "h", .keyPath = "-F/tmp/evil"},
       "Путь к SSH-ключу не может начинаться с дефиса: -F/tmp/evil — так выглядит опция ssh"},
  };
  for (const auto& c : cases) {
    auto r = discover_agents(c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(SshDiscoverySlow, MachineThatNeverAnswersIsKilledAfterTwentySeconds) {
  novra::test::TempHome home;
  // The remote side sleeps for 120 s before answering, so only discovery's own 20-second limit can
  // end the call.
  auto rig = SshRig::start({.dir = home.path() / "rig", .remote_prelude = "sleep 120"});
  ASSERT_TRUE(rig) << rig.error();
  (*rig)->use_on_path();
  auto start = std::chrono::steady_clock::now();
  auto r = discover_agents(SshTarget{.host = "127.0.0.1", .port = (*rig)->port(),
                                     .user = (*rig)->user(),
                                     .keyPath = (*rig)->client_key().string()});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Превышен таймаут SSH-обнаружения");
  EXPECT_GE(took, std::chrono::seconds(20));
  // The upper bound adds scaled slack for a busy machine. The final check shows no ssh process for
  // this port is left behind after the kill.
  EXPECT_LT(took, std::chrono::seconds(20) + novra::test::scaled(std::chrono::seconds(6)));
  EXPECT_TRUE(SshRig::processes_with_cmdline({"-p", std::to_string((*rig)->port())}).empty());
}

}  // namespace
}  // namespace novra::agents::test
