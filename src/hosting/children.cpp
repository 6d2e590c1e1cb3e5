#include "hosting/children.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "hosting/bridge_env.hpp"
#include "hosting/host.hpp"
#include "http/client.hpp"
#include "model/printed_text.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/helpers.hpp"
#include "shell/process.hpp"
#include "shell/resource_folder.hpp"
#include "shell/whole_file.hpp"

namespace novra::hosting {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStopGrace = 3500ms;
constexpr std::uint64_t kLogRotateBytes = 4u << 20;

struct HostChild {
  process::Child proc;
  ChildInfo info;
};

struct SlotState {
  std::mutex mu;
  std::optional<HostChild> child;
};

SlotState& slot_of(Slot s) {
  static SlotState bridge, tunnel;
  return s == Slot::Bridge ? bridge : tunnel;
}

std::atomic<bool>& shutting_down_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::mutex& shutdown_mu() {
  static std::mutex mu;
  return mu;
}
std::condition_variable& shutdown_cv() {
  static std::condition_variable cv;
  return cv;
}

bool& children_ended() {
  static bool ended = false;  // under shutdown_mu
  return ended;
}

std::atomic<std::uint16_t>& bridge_port_atomic() {
  static std::atomic<std::uint16_t> port{0};
  return port;
}

struct Problem {
  std::mutex mu;
  std::optional<std::string> text;
};
Problem& problem() {
  static Problem p;
  return p;
}

struct PskCache {
  std::mutex mu;
  std::optional<PskMode> mode;
};
PskCache& psk_cache() {
  static PskCache c;
  return c;
}

struct Confirmation {
  std::mutex mu;
  std::optional<std::tuple<int, std::uint16_t, Clock::time_point>> record;
};
Confirmation& confirmation() {
  static Confirmation c;
  return c;
}

// Ends a child taken out of its slot: SIGTERM to its group, then SIGKILL at
// the deadline, and reaps it.
void end_child(process::Child& child, Clock::time_point deadline) {
  if (!child.running()) return;
  int pid = child.pid();
  auto now = Clock::now();
  auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) : 0ms;
  auto ended = child.wait_for(left);
  if (!ended || !*ended) {
    child.kill();
    (void)child.wait();
  }
  // A grandchild of the group must not keep the port or the relay.
  ::kill(-pid, SIGKILL);
}

// Puts a started child into its slot; ends it when the exit has begun.
Status store_child(Slot s, HostChild child) {
  auto& slot = slot_of(s);
  std::unique_lock lock(slot.mu);
  if (host_shutting_down()) {
    lock.unlock();
    ::kill(-child.proc.pid(), SIGTERM);
    end_child(child.proc, Clock::now() + kStopGrace);
    return fail("приложение выходит");
  }
  slot.child = std::move(child);
  return {};
}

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
  if (!ec && size > kLogRotateBytes) {
    fs::path old = path;
    old += ".1";
    fs::rename(path, old, ec);
  }
  auto log = std::make_unique<OpenLog>();
  log->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log->fd < 0) return fail("Не удалось открыть " + path_text(path) + ": " + os_error_text(errno));
  struct stat st {};
  if (::fstat(log->fd, &st) == 0) log->offset = static_cast<std::uint64_t>(st.st_size);
  return log;
}

std::vector<std::string> own_environment(const std::vector<std::pair<std::string, std::string>>& vars) {
  return environment_over(process::environment_with({}), vars);
}

// Failure to find a process's environment or command line: not ours to judge.
std::optional<std::string> proc_file(int pid, const char* name) {
  auto bytes = read_file_bytes(fs::path("/proc") / std::to_string(pid) / name, 1u << 20);
  if (!bytes) return std::nullopt;
  return *bytes;
}

bool process_alive(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

bool host_child_alive(Slot s) { return host_child_info(s).has_value(); }

std::optional<ChildInfo> host_child_info(Slot s) {
  auto& slot = slot_of(s);
  std::lock_guard lock(slot.mu);
  if (!slot.child) return std::nullopt;
  auto ended = slot.child->proc.wait_for(0ms);
  if (!ended) return std::nullopt;  // the question failed: keep the child
  if (*ended) {
    slot.child.reset();
    return std::nullopt;
  }
  return slot.child->info;
}

void host_stop_child(Slot s) {
  std::optional<HostChild> taken;
  {
    auto& slot = slot_of(s);
    std::lock_guard lock(slot.mu);
    taken.swap(slot.child);
  }
  if (!taken) return;
  ::kill(-taken->proc.pid(), SIGTERM);
  end_child(taken->proc, Clock::now() + kStopGrace);
}

void host_shutdown_children() {
  {
    std::lock_guard lock(shutdown_mu());
    shutting_down_flag().store(true);
  }
  shutdown_cv().notify_all();
  std::optional<HostChild> taken[2];
  for (Slot s : {Slot::Tunnel, Slot::Bridge}) {
    auto& slot = slot_of(s);
    std::lock_guard lock(slot.mu);
    taken[s == Slot::Tunnel ? 0 : 1].swap(slot.child);
  }
  for (auto& c : taken)
    if (c) ::kill(-c->proc.pid(), SIGTERM);
  auto deadline = Clock::now() + kStopGrace;
  for (auto& c : taken)
    if (c) end_child(c->proc, deadline);
  {
    std::lock_guard lock(shutdown_mu());
    children_ended() = true;
  }
  shutdown_cv().notify_all();
}

void host_wait_children_ended() {
  std::unique_lock lock(shutdown_mu());
  shutdown_cv().wait(lock, [] { return children_ended(); });
}

bool host_shutting_down() { return shutting_down_flag().load(); }

bool host_wait_shutdown(std::chrono::milliseconds d) {
  std::unique_lock lock(shutdown_mu());
  return shutdown_cv().wait_for(lock, d, [] { return shutting_down_flag().load(); });
}

Result<fs::path> host_resource_dir() {
  auto folder = resource_folder();
  if (!folder) return fail("resource_dir: " + folder.error());
  return *folder / "resources" / "host";
}

Status host_start_bridge(const model::HostState& state) {
  fs::path res = TRY(host_resource_dir());
  fs::path node = res / "node", script = res / "bridge" / "server.js";
  std::error_code ec;
  if (!fs::exists(node, ec) || !fs::exists(script, ec))
    return fail("В бандле нет ресурсов host-режима (" + path_text(node) + " / " + path_text(script) + ")");
  fs::path folder = TRY(host_dir());
  auto log = TRY(host_open_log(folder, "bridge.log"));

  process::Invocation plan;
  plan.program = path_text(node);
  plan.args = {path_text(script)};
  plan.env = own_environment(host_bridge_env(folder, state, static_cast<std::uint32_t>(::getpid())));
  plan.cwd = path_text(folder);
  plan.output_fd = log->fd;
  plan.end_with_parent = true;
  auto started = process::Child::start(plan);
  if (!started) return fail("Не удалось запустить мост: " + os_error_text(started.error().error));

  HostChild child{std::move(*started), {0, state.svcId, state.bridgePort, state.keyHash, log->offset}};
  child.info.pid = child.proc.pid();
  bridge_port_atomic().exchange(state.bridgePort);
  TRY(store_child(Slot::Bridge, std::move(child)));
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
  auto log = TRY(host_open_log(folder, "publisher.log"));

  process::Invocation plan;
  plan.program = path_text(program);
  plan.args = std::move(args);
  // The parent's id lets a later start tell a tunnel client left behind by
  // a dead instance from one of a running instance.
  plan.env = own_environment({{"BRIDGE_PARENT_PID", std::to_string(::getpid())}});
  plan.cwd = path_text(folder);
  plan.stdin_mode = by_stdin ? process::Stdin::pipe : process::Stdin::null;
  plan.output_fd = log->fd;
  plan.end_with_parent = true;
  auto started = process::Child::start(plan);
  if (!started) return fail("Не удалось запустить viriruv-издателя: " + os_error_text(started.error().error));
  if (by_stdin) {
    std::string line = rv.psk + "\n";
    [[maybe_unused]] auto n = ::write(started->stdin_fd(), line.data(), line.size());
    started->close_stdin();
  }
  HostChild child{std::move(*started), {0, state.svcId, state.bridgePort, state.keyHash, log->offset}};
  child.info.pid = child.proc.pid();
  TRY(store_child(Slot::Tunnel, std::move(child)));
  app_log("host", "viriruv-издатель запущен: svcId=" + state.svcId + " → " + rv.addr);
  return {};
}

Result<PskMode> probe_psk_mode(const fs::path& program) {
  auto& cache = psk_cache();
  std::lock_guard lock(cache.mu);
  if (cache.mode) return *cache.mode;
  process::Invocation plan;
  plan.program = path_text(program);
  plan.args = {"-h"};
  plan.output_limit = 1u << 20;
  auto ran = process::run(plan, 5s);
  if (!ran) {
    if (ran.error().kind == process::Failure::Kind::timeout)
      return fail("viriruv-client не ответил на -h за 5 с — издатель не запущен");
    return fail("viriruv-client не ответил на -h: " +
                (ran.error().message.empty() ? std::string("слишком длинный вывод") : ran.error().message));
  }
  std::string text = lossy_utf8(ran->out + ran->err);
  if (text.find("-psk-file") != std::string::npos) {
    cache.mode = PskMode::File;
  } else if (text.find("-psk-stdin") != std::string::npos) {
    cache.mode = PskMode::Stdin;
  } else {
    app_log("host",
            "viriruv-client не умеет принимать общий ключ мимо argv — ключ виден в списке процессов; нужен клиент с "
            "-psk-file");
    cache.mode = PskMode::Argv;
  }
  return *cache.mode;
}

std::uint16_t host_bridge_port() { return bridge_port_atomic().load(); }

void set_bridge_problem(std::optional<std::string> text) {
  std::lock_guard lock(problem().mu);
  problem().text = std::move(text);
}

std::optional<std::string> bridge_problem() {
  std::lock_guard lock(problem().mu);
  return problem().text;
}

void host_kill_stale_child(std::string_view reason) {
  const int self = ::getpid();
  const uid_t uid = ::getuid();
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  std::vector<std::pair<int, const char*>> stale;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0 || pid == self) continue;
    struct stat st {};
    if (::stat((std::string("/proc/") + e->d_name).c_str(), &st) != 0 || st.st_uid != uid) continue;
    auto cmdline = proc_file(static_cast<int>(pid), "cmdline");
    if (!cmdline || cmdline->empty()) continue;
    std::string line = *cmdline;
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
  auto deadline = Clock::now() + kStopGrace;
  for (auto [pid, what] : stale) {
    while (process_alive(pid) && Clock::now() < deadline) {
      // A zombie whose parent has not reaped it yet has ended already.
      auto status = proc_file(pid, "stat");
      if (status) {
        auto close = status->rfind(')');
        if (close != std::string::npos && close + 2 < status->size() && (*status)[close + 2] == 'Z') break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (process_alive(pid)) ::kill(pid, SIGKILL);
  }
}

std::optional<std::string> bridge_health(std::uint16_t port, std::chrono::milliseconds timeout) {
  static const http::Client client(
      http::ClientOptions{.connect_timeout = 1500ms, .follow_redirects = false, .reuse_connections = true});
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  request.timeout = timeout;
  auto answer = client.send(request);
  if (!answer || answer->status < 200 || answer->status >= 300) return std::nullopt;
  auto body = nlohmann::json::parse(answer->body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto ok = body.find("ok");
  if (ok == body.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  return answer->body;
}

void record_owner_confirmation(int pid, std::uint16_t port) {
  std::lock_guard lock(confirmation().mu);
  confirmation().record = std::make_tuple(pid, port, Clock::now());
}

bool owner_confirmed(int pid, std::uint16_t port) {
  auto& c = confirmation();
  std::lock_guard lock(c.mu);
  if (c.record) {
    auto [rpid, rport, at] = *c.record;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - at);
    if (rpid == pid && rport == port && age.count() <= 2) return true;
  }
  c.record.reset();
  return false;
}

std::vector<std::string> last_lines(std::string_view text, std::size_t count) {
  auto lines = model::split_lines(text);
  auto from = lines.size() > count ? lines.end() - static_cast<std::ptrdiff_t>(count) : lines.begin();
  return {from, lines.end()};
}

#ifdef NOVRA_TEST_HOOKS
namespace testing {
void reset_children_state() {
  {
    std::lock_guard lock(psk_cache().mu);
    psk_cache().mode.reset();
  }
  shutting_down_flag().store(false);
  {
    std::lock_guard lock(shutdown_mu());
    children_ended() = false;
  }
  set_bridge_problem(std::nullopt);
  std::lock_guard lock(confirmation().mu);
  confirmation().record.reset();
}
}  // namespace testing
#endif

}  // namespace novra::hosting
