// A private tmux server for tests of agents on this computer.
//
// A TmuxRig points this process's TMUX_TMPDIR at <dir>/tmux (mode 0700) and
// removes TMUX, so every tmux command of the test, and of the code under
// test (which inherits the environment), reaches a server of its own and
// never the server of the user running the tests. It marks this process's
// environment with NOVRA_TMUX_RIG=<dir>, so everything started meanwhile
// (scripts, the tmux server, fake claude processes) carries the mark. The
// destructor kills the server, then every process with the mark, and puts
// the three variables back.
//
// Construct it after the test's TempHome, inside that home.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace novra::test {

class TmuxRig {
 public:
  explicit TmuxRig(const std::filesystem::path& dir);
  ~TmuxRig();
  TmuxRig(const TmuxRig&) = delete;
  TmuxRig& operator=(const TmuxRig&) = delete;

  std::filesystem::path tmux_dir() const { return dir_ / "tmux"; }

  // Runs tmux against the private server; its exit code.
  int tmux(const std::vector<std::string>& args) const;
  // Starts build/test-bin/claude (interactive: it stays) in a detached
  // session with CLAUDE_CONFIG_DIR=config_dir; waits until the pane's
  // process runs as "claude" and returns its pid (-1 on failure).
  pid_t start_claude(const std::string& session, const std::filesystem::path& config_dir) const;

  // Pids of the fake claude processes of a configuration folder.
  static std::vector<pid_t> claude_of(const std::filesystem::path& config_dir);
  // Waits (up to 30 s) until no fake claude of the folder runs; whether none does.
  static bool wait_until_gone(const std::filesystem::path& config_dir);

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_tmpdir_, old_tmux_, old_mark_;
};

}  // namespace novra::test
