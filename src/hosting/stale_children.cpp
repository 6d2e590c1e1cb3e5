/*
 * Scans /proc for processes of the current user whose command line marks them as the bundled
 * bridge server or tunnel publisher. A match also needs a BRIDGE_PARENT_PID environment entry
 * naming a process that no longer exists. Each match is logged and sent SIGTERM. All matches share
 * one deadline of kChildStopGrace to exit, and any still alive after it gets SIGKILL.
 */
#include "hosting/stale_children.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hosting/children.hpp"
#include "shell/app_log.hpp"
#include "shell/whole_file.hpp"

namespace novra::hosting {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Failure to find a process's environment or command line: not ours to judge.
std::optional<std::string> proc_file(int pid, const char* name) {
  // At most 1 MiB is read from each /proc file.
  auto bytes = read_file_bytes(fs::path("/proc") / std::to_string(pid) / name, 1u << 20);
  if (!bytes) return std::nullopt;
  return *bytes;
}

bool process_alive(long pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests for existence; EPERM means the process exists under another user, so it
  // counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

void host_kill_stale_child(std::string_view reason) {
  const int self = ::getpid();
  const uid_t uid = ::getuid();
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  std::vector<std::pair<int, const char*>> stale;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Non-numeric /proc entries leave end on a non-NUL character and are skipped, as is this
    // process itself.
    if (!end || *end || pid <= 0 || pid == self) continue;
    struct stat st {};
    // The owner of /proc/<pid> is the process's user, so only the current user's processes are
    // considered.
    if (::stat((std::string("/proc/") + e->d_name).c_str(), &st) != 0 || st.st_uid != uid) continue;
    auto cmdline = proc_file(static_cast<int>(pid), "cmdline");
    if (!cmdline || cmdline->empty()) continue;
    std::string line = *cmdline;
    // cmdline separates arguments with NULs. Turning them into spaces lets patterns such as "node
    // " and " -publish " match across argument boundaries.
    for (char& c : line)
      if (c == '\0') c = ' ';
    const char* what = nullptr;
    if (line.find("/resources/host/node ") != std::string::npos &&
        line.find("/resources/host/bridge/server.js") != std::string::npos)
      what = "мост";
    else if (line.find("/resources/host/viriruv-client ") != std::string::npos &&
             line.find(" -publish ") != std::string::npos)
      what = "viriruv-издатель";
    if (!what) continue;
    auto environ_text = proc_file(static_cast<int>(pid), "environ");
    if (!environ_text) continue;
    std::string_view env = *environ_text;
    long parent = -1;
    while (!env.empty()) {
      auto nul = env.find('\0');
      std::string_view entry = env.substr(0, nul);
      // 18 is the length of "BRIDGE_PARENT_PID=". A later duplicate entry overrides an earlier
      // one. A process without the entry keeps parent -1 and is skipped below.
      if (entry.starts_with("BRIDGE_PARENT_PID=")) parent = std::strtol(std::string(entry.substr(18)).c_str(), nullptr, 10);
      if (nul == std::string_view::npos) break;
      env.remove_prefix(nul + 1);
    }
    // Only a child whose application is gone: another running instance keeps
    // its own.
    if (parent <= 0 || process_alive(parent)) continue;
    stale.emplace_back(static_cast<int>(pid), what);
  }
  ::closedir(dir);
  for (auto [pid, what] : stale) {
    app_log("host", std::string(reason) + ": снимаю свой старый " + what + " без приложения (pid " +
                        std::to_string(pid) + ")");
    ::kill(pid, SIGTERM);
  }
  // One deadline covers every process, so the whole wait stays within kChildStopGrace however many
  // were found.
  auto deadline = Clock::now() + kChildStopGrace;
  for (auto [pid, what] : stale) {
    while (process_alive(pid) && Clock::now() < deadline) {
      // A zombie whose parent has not reaped it yet has ended already.
      auto status = proc_file(pid, "stat");
      if (status) {
        auto close = status->rfind(')');
        // In /proc/<pid>/stat the state letter follows ") " after the command name, which may
        // itself contain ')'; hence rfind.
        if (close != std::string::npos && close + 2 < status->size() && (*status)[close + 2] == 'Z') break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (process_alive(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace novra::hosting
