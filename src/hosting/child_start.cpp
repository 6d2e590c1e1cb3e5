/*
 * Launches the two host-mode child processes from the bundled resources: the node bridge server
 * and the viriruv publisher tunnel. Each start checks that its program exists, opens an
 * append-only log in the host folder (rotating it past 4 MiB) and builds a process::Invocation
 * with an environment layered over the inherited one. Both children are set to end with the
 * parent. The running child is handed to host_keep_child together with a ChildInfo that records
 * the identity it started with: pid, svcId, port, key hash and the log offset. The bridge start
 * also publishes its port in an atomic for host_bridge_port.
 */
#include "hosting/child_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "hosting/bridge_env.hpp"
#include "hosting/children.hpp"
#include "hosting/host.hpp"
#include "hosting/psk_mode.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/helpers.hpp"
#include "shell/process.hpp"
#include "shell/resource_folder.hpp"

namespace novra::hosting {

namespace {

// 4 MiB; a log above this size is moved aside before reopening.
constexpr std::uint64_t kLogRotateBytes = 4u << 20;

// The port of the last bridge start, 0 until then; an atomic so host_bridge_port can read it from
// any thread.
std::atomic<std::uint16_t>& bridge_port_atomic() {
  static std::atomic<std::uint16_t> port{0};
  return port;
}

// Owns the log descriptor and closes it on destruction. offset is the file size at open, where
// this run's output begins.
struct OpenLog {
  int fd = -1;
  std::uint64_t offset = 0;
  ~OpenLog() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::unique_ptr<OpenLog>> host_open_log(const fs::path& folder, const char* name) {
  fs::path path = folder / "logs" / name;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A log over 4 MiB is renamed to ".1", replacing any earlier ".1"; a failed rename is ignored
  // and the same file is simply appended to.
  if (!ec && size > kLogRotateBytes) {
    fs::path old = path;
    old += ".1";
    fs::rename(path, old, ec);
  }
  auto log = std::make_unique<OpenLog>();
  // Append-only, created with mode 0600 and close-on-exec, so only a descriptor passed on purpose
  // reaches a child.
  log->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log->fd < 0) return fail("Не удалось открыть " + path_text(path) + ": " + os_error_text(errno));
  struct stat st {};
  // If fstat fails, offset stays 0.
  if (::fstat(log->fd, &st) == 0) log->offset = static_cast<std::uint64_t>(st.st_size);
  return log;
}

std::vector<std::string> own_environment(const std::vector<std::pair<std::string, std::string>>& vars) {
  // Starts from process::environment_with({}), then sets the given pairs over it by name.
  return environment_over(process::environment_with({}), vars);
}

}  // namespace

Result<fs::path> host_resource_dir() {
  auto folder = resource_folder();
  if (!folder) return fail("resource_dir: " + folder.error());
  return *folder / "resources" / "host";
}

bool host_resources_present() {
  auto res = host_resource_dir();
  if (!res) return false;
  std::error_code ec;
  // Both node and bridge/server.js must exist; an error from exists counts as absent.
  return fs::exists(*res / "node", ec) && fs::exists(*res / "bridge" / "server.js", ec);
}

Status host_start_bridge(const model::HostState& state) {
  fs::path res = TRY(host_resource_dir());
  fs::path node = res / "node", script = res / "bridge" / "server.js";
  std::error_code ec;
  if (!fs::exists(node, ec) || !fs::exists(script, ec))
    return fail("В бандле нет ресурсов host-режима (" + path_text(node) + " / " + path_text(script) + ")");
  fs::path folder = TRY(host_dir());
  // The log's descriptor belongs to `log` and is closed when this function returns.
  auto log = TRY(host_open_log(folder, "bridge.log"));

  process::Invocation plan;
  plan.program = path_text(node);
  plan.args = {path_text(script)};
  // The application's own pid is passed so the bridge gets it as BRIDGE_PARENT_PID.
  plan.env = own_environment(host_bridge_env(folder, state, static_cast<std::uint32_t>(::getpid())));
  plan.cwd = path_text(folder);
  plan.output_fd = log->fd;
  plan.end_with_parent = true;
  auto started = process::Child::start(plan);
  if (!started) return fail("Не удалось запустить мост: " + os_error_text(started.error().error));

  // The ChildInfo records the identity this bridge started with, plus the log offset where its
  // output begins.
  ChildInfo info{started->pid(), state.svcId, state.bridgePort, state.keyHash, log->offset};
  // The port is published before the child is handed over.
  bridge_port_atomic().exchange(state.bridgePort);
  TRY(host_keep_child(Slot::Bridge, std::move(*started), std::move(info)));
  app_log("host", "мост запущен на 127.0.0.1:" + std::to_string(state.bridgePort));
  return {};
}

Status host_start_publisher(const model::HostState& state) {
  fs::path res = TRY(host_resource_dir());
  fs::path program = res / "viriruv-client";
  std::error_code ec;
  if (!fs::exists(program, ec)) return fail("В бандле нет viriruv-client (" + path_text(program) + ")");
  fs::path folder = TRY(host_dir());
  model::Rendezvous rv = read_rendezvous();

  std::vector<std::string> args = {"-server", rv.addr,
                                   "-transport", rv.transport,
                                   "-server-x25519", rv.x25519,
                                   "-server-mlkem", rv.mlkem,
                                   "-sni", rv.sni,
                                   "-key", path_text(folder / "publisher.viriruv.key"),
                                   "-publish", state.svcId,
                                   "-local", "127.0.0.1:" + std::to_string(state.bridgePort)};
  bool by_stdin = false;
  if (!rv.psk.empty()) {
    // probe_psk_mode decides how the PSK reaches the publisher: written atomically to
    // publisher.psk, sent on stdin after start, or put directly on the command line. An empty PSK
    // adds no flag.
    switch (TRY(probe_psk_mode(program))) {
      case PskMode::File: {
        fs::path psk = folder / "publisher.psk";
        TRY(write_file_atomic(psk, rv.psk));
        args.insert(args.end(), {"-psk-file", path_text(psk)});
        break;
      }
      case PskMode::Stdin:
        args.push_back("-psk-stdin");
        by_stdin = true;
        break;
      case PskMode::Argv:
        args.insert(args.end(), {"-psk", rv.psk});
        break;
    }
  }
  // The log is opened only after the PSK handling has succeeded.
  auto log = TRY(host_open_log(folder, "publisher.log"));

  process::Invocation plan;
  plan.program = path_text(program);
  plan.args = std::move(args);
  // The parent's id lets a later start tell a tunnel client left behind by
  // a dead instance from one of a running instance.
  plan.env = own_environment({{"BRIDGE_PARENT_PID", std::to_string(::getpid())}});
  plan.cwd = path_text(folder);
  // stdin is a pipe only when the PSK goes through it; otherwise it is null.
  plan.stdin_mode = by_stdin ? process::Stdin::pipe : process::Stdin::null;
  plan.output_fd = log->fd;
  plan.end_with_parent = true;
  auto started = process::Child::start(plan);
  if (!started) return fail("Не удалось запустить viriruv-издателя: " + os_error_text(started.error().error));
  if (by_stdin) {
    std::string line = rv.psk + "\n";
    // The write's result is ignored. Closing stdin afterwards marks the end of input for the
    // child.
    [[maybe_unused]] auto n = ::write(started->stdin_fd(), line.data(), line.size());
    started->close_stdin();
  }
  ChildInfo info{started->pid(), state.svcId, state.bridgePort, state.keyHash, log->offset};
  TRY(host_keep_child(Slot::Tunnel, std::move(*started), std::move(info)));
  app_log("host", "viriruv-издатель запущен: svcId=" + state.svcId + " → " + rv.addr);
  return {};
}

// Returns 0 until host_start_bridge has run in this process.
std::uint16_t host_bridge_port() { return bridge_port_atomic().load(); }

}  // namespace novra::hosting
