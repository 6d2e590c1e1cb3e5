// A private OpenSSH server on 127.0.0.1 for tests that run real `ssh`.
//
// SshRig::start() makes, inside the given folder:
//   host key and client key (ssh-keygen, ed25519, no passphrase),
//   sshd_config (ListenAddress 127.0.0.1, a free port, StrictModes no,
//     UsePAM no, no passwords, PermitRootLogin prohibit-password),
//   remote-shell: the ForceCommand that every session runs. It gives the
//     remote side its own HOME (remote_home()), a private tmux socket folder
//     (TMUX_TMPDIR = tmux_dir()) and any extra variables, runs an optional
//     prelude, then runs the client's command with /bin/sh -c, as a login
//     shell would. Nothing on the remote side touches the real home.
//   bin/ssh: a wrapper around /usr/bin/ssh with "-F <folder>/ssh_config", so
//     the user's own ssh configuration is never read. use_on_path() puts
//     bin/ first on PATH so the code under test finds it as "ssh".
// and starts `/usr/sbin/sshd -D -e -f sshd_config`, returning once it
// listens.
//
// The destructor stops sshd and kills every process that the remote side
// started (the remote shell marks them with NOVRA_SSH_RIG=<folder> in their
// environment: scripts, tmux servers, fake claude processes), so a test
// leaves nothing running.
//
// The code under test is pointed at the rig with host "127.0.0.1", port
// port(), user user() and key path client_key().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace novra::test {

class SshRig {
 public:
  struct Options {
    // Working folder (created); keys, configuration and logs go here.
    std::filesystem::path dir;
    // HOME of the remote side; default <dir>/remote-home (created).
    std::filesystem::path remote_home;
    // Extra environment of every remote command.
    std::map<std::string, std::string> remote_env;
    // Shell code run before each remote command (for example "sleep 60" to
    // play a machine that never answers).
    std::string remote_prelude;
  };

  static std::expected<std::unique_ptr<SshRig>, std::string> start(Options options);
  ~SshRig();
  SshRig(const SshRig&) = delete;
  SshRig& operator=(const SshRig&) = delete;

  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // The account sessions log in as (the current user).
  const std::string& user() const { return user_; }
  const std::filesystem::path& client_key() const { return client_key_; }
  const std::filesystem::path& remote_home() const { return remote_home_; }
  std::filesystem::path tmux_dir() const { return dir_ / "tmux"; }
  std::filesystem::path bin_dir() const { return dir_ / "bin"; }
  // Prepends bin_dir() to this process's PATH.
  void use_on_path() const;

  // Runs tmux against the remote side's private server; returns its exit code.
  int tmux(const std::vector<std::string>& args) const;
  // Starts build/test-bin/claude in a detached tmux session of the private
  // server with CLAUDE_CONFIG_DIR=config_dir; waits until the process runs and
  // returns its pid (-1 on failure).
  pid_t start_claude_in_tmux(const std::string& session, const std::filesystem::path& config_dir,
                             const std::vector<std::string>& claude_args = {}) const;

  // What sshd logged so far (useful in assertion messages).
  std::string sshd_log() const;

  // Processes of the current machine whose command line holds every one of
  // `words` (for checks such as "no ssh to this port is left running").
  static std::vector<pid_t> processes_with_cmdline(const std::vector<std::string>& words);
  // Processes whose command line, its arguments joined by spaces, holds
  // `text` anywhere (a shared connection's master names its socket there).
  static std::vector<pid_t> processes_mentioning(const std::string& text);
  // Processes whose environment holds the exact entry `entry` ("KEY=value").
  static std::vector<pid_t> processes_with_env(const std::string& entry);

 private:
  SshRig() = default;
  struct Daemon;
  std::unique_ptr<Daemon> daemon_;
  std::filesystem::path dir_;
  std::filesystem::path remote_home_;
  std::filesystem::path client_key_;
  std::string user_;
  uint16_t port_ = 0;
};

// Runs a command line (argv) and waits; its exit code, -1 when it could not
// start. Output goes to /dev/null.
int run_quiet(const std::vector<std::string>& argv);

}  // namespace novra::test
