/*
 * Runs a private sshd on loopback for tests and cleans up after it. start() generates keys and
 * writes a forced-command script, an ssh wrapper and sshd_config into the rig folder, then
 * launches sshd. It waits on a Daemon record whose drain thread copies sshd's stderr into a log
 * and signals once the listening line appears. The destructor kills sshd, its per-connection
 * children and every process carrying the rig's NOVRA_SSH_RIG entry, and the static finders scan
 * /proc so tests can check what is still running.
 */
#include "support/ssh_rig.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "shell/process.hpp"
#include "support/test_time.hpp"

namespace novra::test {
namespace fs = std::filesystem;

namespace {

// Wraps the text in single quotes for /bin/sh; each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The mode is applied after writing, so the file ends with exactly `perms` (owner read and write
// by default) whatever mode it was created with.
void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                           fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on NUL bytes as /proc cmdline and environ use them; a trailing NUL adds no empty element,
// so "a\0b\0" gives {a, b}, and empty input gives nothing.
std::vector<std::string> nul_split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t z = s.find('\0', start);
    out.push_back(s.substr(start, z - start));
    if (z == std::string::npos) break;
    start = z + 1;
  }
  return out;
}

// The all-digit names under /proc are the process ids; an unreadable /proc gives an empty list.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    auto name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// Every process below `root` (its children, theirs, ...).
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (pid_t p : all_pids()) {
    // The parent is the fourth field, after the name in parentheses.
    std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
    // The last ')' is searched because the name itself may hold ')' or spaces; the state and then
    // the parent follow it.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children[parent].push_back(p);
  }
  std::vector<pid_t> out;
  // Walks the parent-to-children map depth first; the root itself is not in the result.
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Shared by start(), the drain thread and the destructor: mu guards log, ready and ended, and cv
// wakes the waiter in start() when ready or ended changes.
struct SshRig::Daemon {
  std::optional<process::Child> child;
  std::thread drain;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string log;
  bool ready = false;
  bool ended = false;
};

// An empty argv gives -1 without starting anything, as does a run for which process::run returns
// no result.
int run_quiet(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  process::Invocation plan{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
  plan.capture_stdout = false;
  plan.capture_stderr = false;
  auto r = process::run(plan, std::chrono::seconds(30));
  return r ? r->exit_code : -1;
}

std::expected<std::unique_ptr<SshRig>, std::string> SshRig::start(Options o) {
  std::unique_ptr<SshRig> rig(new SshRig());
  // Paths are made absolute because they are written into config files and scripts that run from
  // other working directories.
  rig->dir_ = fs::absolute(o.dir);
  const fs::path& dir = rig->dir_;
  rig->remote_home_ = o.remote_home.empty() ? dir / "remote-home" : fs::absolute(o.remote_home);
  fs::create_directories(dir / "bin");
  fs::create_directories(rig->remote_home_);
  fs::create_directories(rig->tmux_dir());
  fs::permissions(rig->tmux_dir(), fs::perms::owner_all);
  // user_ stays empty when the effective uid has no passwd entry.
  if (const passwd* pw = ::getpwuid(::geteuid())) rig->user_ = pw->pw_name;

  // sshd started as root needs its privilege separation folder; a failure to create it is ignored
  // here.
  if (::geteuid() == 0 && !fs::exists("/run/sshd")) {
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
  }

  // Old key files are removed first because ssh-keygen does not silently overwrite an existing
  // key; -N "" leaves the key without a passphrase.
  for (const char* key : {"host_ed25519", "client_ed25519"}) {
    fs::remove(dir / key);
    fs::remove(dir / (std::string(key) + ".pub"));
    if (run_quiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "novra-test", "-f",
                   (dir / key).string()}) != 0)
      return std::unexpected(std::string("ssh-keygen failed for ") + key);
  }
  rig->client_key_ = dir / "client_ed25519";
  // Only the client key may log in, since sshd_config names this file in AuthorizedKeysFile.
  write_file(dir / "authorized_keys", read_file(dir / "client_ed25519.pub"));

  // The script puts NOVRA_SSH_RIG into every remote process's environment, which is how the
  // destructor finds them later; the values of remote_env are quoted, the names are written as
  // given.
  std::string shell = "#!/bin/sh\n";
  shell += "export NOVRA_SSH_RIG=" + quote(dir.string()) + "\n";
  shell += "export HOME=" + quote(rig->remote_home_.string()) + "\n";
  shell += "export TMUX_TMPDIR=" + quote(rig->tmux_dir().string()) + "\n";
  for (const auto& [k, v] : o.remote_env) shell += "export " + k + "=" + quote(v) + "\n";
  shell += "cd \"$HOME\" || exit 1\n";
  if (!o.remote_prelude.empty()) shell += o.remote_prelude + "\n";
  // exec replaces the script, so the client's command becomes the session's process; with no
  // command, SSH_ORIGINAL_COMMAND is empty and sh -c gets an empty string.
  shell += "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n";
  write_file(dir / "remote-shell", shell, fs::perms::owner_all);

  // The wrapper passes this empty file to /usr/bin/ssh with -F and forwards every argument
  // unchanged.
  write_file(dir / "ssh_config", "");
  write_file(dir / "bin" / "ssh",
             "#!/bin/sh\nexec /usr/bin/ssh -F " + quote((dir / "ssh_config").string()) + " \"$@\"\n",
             fs::perms::owner_all);

  // A port can be taken between our probe and sshd's bind: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt probes a new port and rewrites the config with it.
    rig->port_ = free_port();
    std::string config;
    config += "Port " + std::to_string(rig->port_) + "\n";
    config += "ListenAddress 127.0.0.1\n";
    config += "HostKey " + (dir / "host_ed25519").string() + "\n";
    config += "PidFile none\n";
    config += "AuthorizedKeysFile " + (dir / "authorized_keys").string() + "\n";
    config += "StrictModes no\nUsePAM no\nPasswordAuthentication no\n";
    config += "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n";
    config += "ForceCommand " + (dir / "remote-shell").string() + "\n";
    // sshd runs the forced command through the account's login shell, and
    // bash then reads ~/.bashrc: with the rig's HOME that is none, instead of
    // this machine's own (which may run slow tools that take a shared lock,
    // so that parallel tests wait on one another for tens of seconds).
    config += "SetEnv HOME=" + rig->remote_home_.string() + "\n";
    // scp speaks SFTP; the forced shell runs the server in the remote HOME.
    config += "Subsystem sftp /usr/lib/openssh/sftp-server\n";
    // High MaxStartups and MaxSessions allow many parallel or shared connections; LogLevel INFO
    // keeps the "Server listening on" line that the drain thread waits for.
    config += "MaxStartups 200\nMaxSessions 100\nLogLevel INFO\n";
    write_file(dir / "sshd_config", config);

    // -D keeps sshd in the foreground as this child, and -e sends its log to stderr, which stays
    // captured for the drain thread.
    process::Invocation plan{.program = "/usr/sbin/sshd",
                       .args = {"-D", "-e", "-f", (dir / "sshd_config").string()}};
    plan.capture_stdout = false;
    auto child = process::Child::start(plan);
    if (!child) return std::unexpected("sshd did not start: " + child.error().message);

    // Daemon lives on the heap so the pointer d held by the drain thread stays valid after the
    // unique_ptr moves into the rig.
    auto daemon = std::make_unique<Daemon>();
    daemon->child = std::move(*child);
    Daemon* d = daemon.get();
    int fd = d->child->stderr_fd();
    d->drain = std::thread([d, fd] {
      char buf[4096];
      while (true) {
        // Reads until EOF or error, retrying on EINTR; n <= 0 marks ended, which happens once sshd
        // exits and its stderr closes.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(d->mu);
        if (n <= 0) {
          d->ended = true;
          d->cv.notify_all();
          return;
        }
        d->log.append(buf, static_cast<size_t>(n));
        // The whole accumulated log is searched, so the line is found even when it arrives split
        // across two reads.
        if (!d->ready && d->log.find("Server listening on") != std::string::npos) {
          d->ready = true;
          d->cv.notify_all();
        }
      }
    });
    bool ok;
    {
      std::unique_lock lock(d->mu);
      // False on timeout; ok also needs ready, because ended alone means sshd stopped before it
      // listened.
      ok = d->cv.wait_for(lock, scaled(std::chrono::seconds(15)), [d] { return d->ready || d->ended; }) &&
           d->ready;
    }
    if (ok) {
      rig->daemon_ = std::move(daemon);
      return rig;
    }
    // Killing and waiting for sshd closes its stderr, so the drain thread sees EOF and the join
    // below returns.
    d->child->kill();
    (void)d->child->wait();
    d->drain.join();
    std::string log = d->log;
    // Only a port clash leads to another attempt; any other failure returns the log at once, and
    // five clashes in a row end the loop.
    if (log.find("Address already in use") == std::string::npos)
      return std::unexpected("sshd did not start listening:\n" + log);
  }
  return std::unexpected(std::string("sshd found no free port"));
}

SshRig::~SshRig() {
  if (daemon_) {
    // sshd's per-connection processes outlive the listener; a client that
    // keeps its connection open (a shared connection's master) would stay
    // with them. Ending them closes every connection, and such a client
    // ends on its own.
    auto connections = descendants(daemon_->child->pid());
    // Descendants are listed before sshd dies, because afterwards its children are reparented and
    // no longer found below its pid.
    daemon_->child->kill();
    for (pid_t p : connections) ::kill(p, SIGKILL);
    (void)daemon_->child->wait();
    if (daemon_->drain.joinable()) daemon_->drain.join();
  }
  // Everything the remote side started carries the rig's mark.
  for (int round = 0; round < 3; ++round) {
    auto pids = processes_with_env("NOVRA_SSH_RIG=" + dir_.string());
    if (pids.empty()) break;
    for (pid_t p : pids) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SshRig::use_on_path() const {
  const char* path = std::getenv("PATH");
  // With PATH unset, /usr/bin:/bin follows bin_dir().
  std::string value = bin_dir().string() + ":" + (path ? path : "/usr/bin:/bin");
  ::setenv("PATH", value.c_str(), 1);
}

int SshRig::tmux(const std::vector<std::string>& args) const {
  process::Invocation plan{.program = "tmux", .args = args};
  // The same TMUX_TMPDIR, HOME and NOVRA_SSH_RIG as the remote shell point tmux at the remote
  // side's server and give it the rig's mark for cleanup.
  plan.env = process::environment_with({{"TMUX_TMPDIR", tmux_dir().string()},
                                        {"TMUX", std::nullopt},
                                        {"NOVRA_SSH_RIG", dir_.string()},
                                        {"HOME", remote_home_.string()}});
  plan.capture_stdout = false;
  plan.capture_stderr = false;
  auto r = process::run(plan, std::chrono::seconds(15));
  return r ? r->exit_code : -1;
}

pid_t SshRig::start_claude_in_tmux(const std::string& session, const fs::path& config_dir,
                                   const std::vector<std::string>& claude_args) const {
  std::string claude = std::string(NOVRA_TEST_BIN_DIR) + "/claude";
  // Several arguments: tmux runs the program itself, without a shell, so the
  // pane's process is the assistant.
  std::vector<std::string> args = {"new-session", "-d", "-s", session, "-e",
                                   "CLAUDE_CONFIG_DIR=" + config_dir.string(), "-e",
                                   "NOVRA_SSH_RIG=" + dir_.string(), claude};
  args.insert(args.end(), claude_args.begin(), claude_args.end());
  // With no arguments given, the program is started with --interactive.
  if (claude_args.empty()) args.push_back("--interactive");
  if (tmux(args) != 0) return -1;

  process::Invocation plan{.program = "tmux",
                     .args = {"list-panes", "-t", "=" + session + ":", "-F", "#{pane_pid}"}};
  plan.env = process::environment_with({{"TMUX_TMPDIR", tmux_dir().string()}, {"TMUX", std::nullopt}});
  plan.capture_stderr = false;
  auto listed = process::run(plan, std::chrono::seconds(15));
  if (!listed || listed->exit_code != 0) return -1;
  // atol stops at the first newline; output that does not parse gives 0, which is rejected below.
  pid_t pid = static_cast<pid_t>(std::atol(listed->out.c_str()));
  if (pid <= 0) return -1;
  // The pane's process becomes "claude" once it has started; a loaded
  // machine may take a while.
  auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
  while (std::chrono::steady_clock::now() < deadline) {
    // Until the program has started, the pane's process may show another name, so comm is polled
    // every 10 ms up to the deadline.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name)) return -1;  // it ended
    if (name == "claude") return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Copies under the lock because the drain thread may still be appending.
std::string SshRig::sshd_log() const {
  if (!daemon_) return {};
  std::lock_guard lock(daemon_->mu);
  return daemon_->log;
}

// A word matches only a whole argument; with an empty words list every process with a non-empty
// command line matches. This process is always skipped.
std::vector<pid_t> SshRig::processes_with_cmdline(const std::vector<std::string>& words) {
  std::vector<pid_t> out;
  for (pid_t p : all_pids()) {
    if (p == ::getpid()) continue;
    auto argv = nul_split(read_file("/proc/" + std::to_string(p) + "/cmdline"));
    bool all = !argv.empty();
    for (const auto& w : words) {
      bool found = false;
      for (const auto& a : argv)
        if (a == w) found = true;
      all = all && found;
    }
    if (all) out.push_back(p);
  }
  return out;
}

// Joining with spaces lets text match across argument boundaries, so "-S /tmp/x" is found even
// when those are two arguments.
std::vector<pid_t> SshRig::processes_mentioning(const std::string& text) {
  std::vector<pid_t> out;
  for (pid_t p : all_pids()) {
    if (p == ::getpid()) continue;
    std::string cmd = read_file("/proc/" + std::to_string(p) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos) out.push_back(p);
  }
  return out;
}

// Entries must match exactly, so "KEY=" does not match "KEY=value"; an environ file that cannot be
// read, such as another user's, reads as empty and matches nothing.
std::vector<pid_t> SshRig::processes_with_env(const std::string& entry) {
  std::vector<pid_t> out;
  for (pid_t p : all_pids()) {
    if (p == ::getpid()) continue;
    for (const auto& e : nul_split(read_file("/proc/" + std::to_string(p) + "/environ")))
      if (e == entry) {
        out.push_back(p);
        break;
      }
  }
  return out;
}

}  // namespace novra::test
