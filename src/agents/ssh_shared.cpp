#include "agents/ssh_shared.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <mutex>

#include "shell/data_dir.hpp"
#include "shell/pin_hash.hpp"

namespace novra {
namespace {

namespace fs = std::filesystem;

// ssh binds its socket under a temporary name (the path, ".", sixteen
// random characters) and then moves it into place; that longer name must fit
// the 104 bytes macOS allows a Unix socket path (Linux allows 108).
constexpr size_t kLongestSocketPath = 104 - 1 - 17;
constexpr auto kControlLimit = std::chrono::seconds(5);
// How long closing waits for a master to be gone after asking it to end.
constexpr int kMasterEndWaitMs = 3000;

struct SharedConnections {
  std::mutex mu;
  // Control socket → the destination it was used for.
  std::map<fs::path, std::string> used;
  bool ended = false;
};

// Never destroyed: a status run on another thread may still reach it while
// the process ends.
SharedConnections& shared() {
  static auto* s = new SharedConnections;
  return *s;
}

// The socket folder, mode 0700 and ours, or nullopt.
std::optional<fs::path> socket_folder() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  fs::path dir = *data / "ssh";
  if (!ensure_dir(dir, "ssh/")) return std::nullopt;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  // The folder first held only known_hosts and may have the default mode.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
  return dir;
}

// The ControlPath option's value: ssh reads "%" as the start of a token and
// splits unquoted values at spaces. A path with a quote, a backslash or a
// control character is not shared (nullopt).
std::optional<std::string> control_path_option(const fs::path& path) {
  std::string value = "ControlPath=\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    value += c;
    if (c == '%') value += '%';
  }
  return value + "\"";
}

process::Invocation control_command(const fs::path& socket, const std::string& destination,
                                    const char* operation) {
  process::Invocation plan{.program = "ssh"};
  plan.args = {"-o", control_path_option(socket).value_or(""), "-O", operation, "--", destination};
  return plan;
}

// The master's process id as `ssh -O check` reports it ("Master running
// (pid=1234)"); 0 when no master answers.
pid_t master_pid(const fs::path& socket, const std::string& destination) {
  auto run = process::run(control_command(socket, destination, "check"), kControlLimit);
  if (!run || run->exit_code != 0) return 0;
  auto at = run->err.find("pid=");
  if (at == std::string::npos) return 0;
  const char* begin = run->err.data() + at + 4;
  pid_t pid = 0;
  std::from_chars(begin, run->err.data() + run->err.size(), pid);
  return pid;
}

void wait_gone(int pidfd) {
  pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
  while (::poll(&p, 1, kMasterEndWaitMs) < 0 && errno == EINTR) {
  }
}

void close_masters(const std::map<fs::path, std::string>& used) {
  for (const auto& [socket, destination] : used) {
    std::error_code ec;
    if (!fs::is_socket(socket, ec)) continue;
    pid_t pid = master_pid(socket, destination);
    if (pid <= 0) {
      // Nobody listens: a master that died without removing its socket.
      fs::remove(socket, ec);
      continue;
    }
    int pidfd = -1;
#ifdef SYS_pidfd_open
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    (void)process::run(control_command(socket, destination, "exit"), kControlLimit);
    if (pidfd >= 0) {
      wait_gone(pidfd);
      ::close(pidfd);
    }
  }
}

std::map<fs::path, std::string> take_used(bool end) {
  auto& s = shared();
  std::lock_guard lock(s.mu);
  if (end) s.ended = true;
  return std::exchange(s.used, {});
}

}  // namespace

std::string ssh_connection_key(const SshAddress& address, std::string_view destination) {
  std::string key(destination);
  key += '\n';
  if (address.port) key += std::to_string(*address.port);
  key += '\n';
  key += address.key_path.value_or("");
  return key;
}

std::optional<fs::path> ssh_control_path(const SshAddress& address, std::string_view destination) {
  auto folder = socket_folder();
  if (!folder) return std::nullopt;
  auto hash = sha256_hex(ssh_connection_key(address, destination));
  fs::path path = *folder / ("cm-" + hash.substr(0, 20));
  if (path.string().size() > kLongestSocketPath || !control_path_option(path)) return std::nullopt;
  return path;
}

void share_ssh_connection(process::Invocation& plan, const SshAddress& address,
                          std::string_view destination) {
  auto& args = plan.args;
  // The line ends with "--", the destination and the command.
  if (args.size() < 3 || args[args.size() - 3] != "--") return;
  auto socket = ssh_control_path(address, destination);
  if (!socket) return;
  {
    auto& s = shared();
    std::lock_guard lock(s.mu);
    if (s.ended) return;
    s.used.emplace(*socket, std::string(destination));
  }
  // A dead connection is noticed within about half a minute, so a master
  // never keeps later runs waiting on a machine that went away.
  args.insert(args.end() - 3,
              {"-o", "ControlMaster=auto", "-o", *control_path_option(*socket), "-o",
               "ControlPersist=" + std::to_string(kSharedConnectionLinger.count()), "-o",
               "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3"});
}

void close_shared_ssh_connections() { close_masters(take_used(false)); }

void end_ssh_connection_sharing() { close_masters(take_used(true)); }

}  // namespace novra
