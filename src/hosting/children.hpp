// The two child processes of host mode: the bridge server (node running
// resources/host/bridge/server.js) and the tunnel client
// (resources/host/viriruv-client), each held in a process-wide slot. How they
// are started is in child_start.hpp.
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
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"
#include "shell/process.hpp"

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

// How long a child asked to end (SIGTERM) has before it is killed.
inline constexpr std::chrono::milliseconds kChildStopGrace{3500};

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

// Puts a started child into its slot; when the exit has begun it ends the
// child at once and fails with "приложение выходит".
Status host_keep_child(Slot slot, process::Child child, ChildInfo info);

#ifdef NOVRA_TEST_HOOKS
namespace testing {
// Forgets the remembered "-h" answer, the shutdown mark, the problem and the
// owner confirmation.
void reset_children_state();
}  // namespace testing
#endif

}  // namespace novra::hosting
