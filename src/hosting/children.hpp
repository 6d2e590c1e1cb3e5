// The two child processes of host mode: the bridge server (node running
// resources/host/bridge/server.js) and the tunnel client
// (resources/host/viriruv-client), each held in a process-wide slot.
//
// What callers can rely on:
// - Each slot has its own mutex, held only to look at, take or put a child;
//   ending and waiting happen outside it, and no path holds both.
// - A child leads its own process group and is killed when the launcher
//   thread that started it ends, so it never outlives the application, not
//   even a crashed one. A child whose start completes after the exit began
//   is ended at once ("приложение выходит").
// - Stopping a child sends SIGTERM to its group and, 3.5 s later, SIGKILL;
//   at exit both children share one such deadline.
// - Each child's output is appended to logs/bridge.log or logs/publisher.log
//   in the host folder; a log past 4 MiB is moved to "<name>.1" when the
//   next child starts.
// - The pre-shared key reaches the tunnel client by file or standard input
//   whenever its "-h" text offers either; the command line only when it
//   offers neither. The "-h" run is ended after 5 s; only a finished run is
//   remembered.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/host_records.hpp"
#include "result.hpp"

namespace novra::hosting {

enum class Slot { Bridge, Tunnel };

// What a running child was started with.
struct ChildInfo {
  int pid = 0;
  std::string svcId;
  std::uint16_t port = 0;
  std::string keyHash;
  // Size of the child's log when it started: what it writes comes after.
  std::uint64_t log_offset = 0;
};

// True when the slot holds a running process (an ended one is taken out).
bool host_child_alive(Slot slot);
// The running child's start details, or nothing.
std::optional<ChildInfo> host_child_info(Slot slot);
// Ends the slot's child (SIGTERM, SIGKILL after 3.5 s) and empties the slot.
void host_stop_child(Slot slot);
// The exit path: marks the shutdown and ends both children together.
void host_shutdown_children();
bool host_shutting_down();
// Sleeps up to `d`; true as soon as the shutdown has begun.
bool host_wait_shutdown(std::chrono::milliseconds d);
// Blocks until host_shutdown_children has ended both children. The thread
// that started them waits here: its end would kill them before their grace.
void host_wait_children_ended();

// <resource folder>/resources/host; "resource_dir: {}".
Result<std::filesystem::path> host_resource_dir();
Status host_start_bridge(const model::HostState& state);
Status host_start_publisher(const model::HostState& state);

// HOST_BRIDGE_PORT: the port of the last successful bridge start.
std::uint16_t host_bridge_port();
// HOST_BRIDGE_PROBLEM: the bridge server's current start problem.
void set_bridge_problem(std::optional<std::string> text);
std::optional<std::string> bridge_problem();

enum class PskMode { File, Stdin, Argv };
// The tunnel client's way of taking the pre-shared key, from its "-h" text.
Result<PskMode> probe_psk_mode(const std::filesystem::path& program);

// Ends bridge servers and tunnel clients that a dead instance of this
// application left behind (same user; their BRIDGE_PARENT_PID is gone).
void host_kill_stale_child(std::string_view reason);

// The health answer of the bridge on 127.0.0.1:port (GET /healthz with `ok`
// true, bounded by `timeout`), as its JSON text; nothing otherwise.
std::optional<std::string> bridge_health(std::uint16_t port, std::chrono::milliseconds timeout);

// OWNER_CONFIRMATION: the last time the running bridge server (pid, port)
// answered its health request.
void record_owner_confirmation(int pid, std::uint16_t port);
// Whether a confirmation for (pid, port) at most 2 whole seconds old is held;
// any other record is dropped.
bool owner_confirmed(int pid, std::uint16_t port);

// The last `count` lines of a log text (split at line feeds, a carriage
// return before one removed, no empty line after a final line feed).
std::vector<std::string> last_lines(std::string_view text, std::size_t count);

#ifdef NOVRA_TEST_HOOKS
namespace testing {
// Forgets the remembered "-h" answer, the shutdown mark and the problem.
void reset_children_state();
}  // namespace testing
#endif

}  // namespace novra::hosting
