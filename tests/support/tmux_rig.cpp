/*
 * Isolates tmux for a test. The constructor makes a private socket folder and saves, then
 * replaces, TMUX_TMPDIR, TMUX and the rig's mark variable, which child processes inherit. The
 * destructor stops the server, kills leftover processes found by the mark, then restores the
 * variables. start_claude launches the fake assistant in a session and waits on /proc until its
 * pane process is named claude. claude_of and wait_until_gone find those processes by their
 * CLAUDE_CONFIG_DIR.
 */
#include "support/tmux_rig.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "shell/process.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_time.hpp"

namespace novra::test {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> take_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void put_env(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

constexpr const char* kMark = "NOVRA_TMUX_RIG";

}  // namespace

TmuxRig::TmuxRig(const fs::path& dir) : dir_(fs::absolute(dir)) {
  fs::create_directories(tmux_dir());
  // Sets the mode to exactly owner read, write and execute (0700), whatever create_directories
  // gave it.
  fs::permissions(tmux_dir(), fs::perms::owner_all);
  old_tmpdir_ = take_env("TMUX_TMPDIR");
  old_tmux_ = take_env("TMUX");
  old_mark_ = take_env(kMark);
  ::setenv("TMUX_TMPDIR", tmux_dir().c_str(), 1);
  ::unsetenv("TMUX");
  ::setenv(kMark, dir_.c_str(), 1);
}

TmuxRig::~TmuxRig() {
  // The server is reached through the rig's TMUX_TMPDIR, so this must run before the variables are
  // restored.
  tmux({"kill-server"});
  // Whatever the scripts started outside tmux, and panes that outlived the
  // server's end for a moment.
  for (int round = 0; round < 3; ++round) {
    // At most three passes, 50 ms apart, to catch processes that appear or linger after a kill.
    auto pids = SshRig::processes_with_env(std::string(kMark) + "=" + dir_.string());
    if (pids.empty()) break;
    for (pid_t p : pids) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  put_env("TMUX_TMPDIR", old_tmpdir_);
  put_env("TMUX", old_tmux_);
  put_env(kMark, old_mark_);
}

int TmuxRig::tmux(const std::vector<std::string>& args) const {
  process::Invocation plan{.program = "tmux", .args = args};
  plan.capture_stdout = false;
  plan.capture_stderr = false;
  auto r = process::run(plan, std::chrono::seconds(30));
  // -1 when the run itself failed rather than tmux exiting.
  return r ? r->exit_code : -1;
}

pid_t TmuxRig::start_claude(const std::string& session, const fs::path& config_dir) const {
  std::string claude = std::string(NOVRA_TEST_BIN_DIR) + "/claude";
  // Several arguments: tmux runs the program itself, without a shell, so the
  // pane's process is the assistant.
  if (tmux({"new-session", "-d", "-s", session, "-e", "CLAUDE_CONFIG_DIR=" + config_dir.string(),
            claude, "--interactive"}) != 0)
    return -1;
  // In tmux, "=" before a session name asks for an exact match, so a session whose name merely
  // starts with this one is not picked.
  process::Invocation plan{.program = "tmux",
                           .args = {"list-panes", "-t", "=" + session + ":", "-F", "#{pane_pid}"}};
  plan.capture_stderr = false;
  auto listed = process::run(plan, std::chrono::seconds(30));
  if (!listed || listed->exit_code != 0) return -1;
  // Only the first pid is read: atol stops at the newline, and text that is not a number gives 0,
  // which is rejected below.
  pid_t pid = static_cast<pid_t>(std::atol(listed->out.c_str()));
  if (pid <= 0) return -1;
  // The pane's process becomes "claude" once it has started; a loaded
  // machine may take a while.
  auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name)) return -1;  // it ended
    if (name == "claude") return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::vector<pid_t> TmuxRig::claude_of(const fs::path& config_dir) {
  std::vector<pid_t> out;
  // A process carrying the variable may be a shell or script; only those whose comm is claude
  // count.
  for (pid_t p : SshRig::processes_with_env("CLAUDE_CONFIG_DIR=" + config_dir.string())) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "claude") out.push_back(p);
  }
  return out;
}

bool TmuxRig::wait_until_gone(const fs::path& config_dir) {
  auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
  while (!claude_of(config_dir).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace novra::test
