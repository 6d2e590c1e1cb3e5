/*
 * Keeps host mode's two child processes in process-wide slots, one mutex per slot, and ends them
 * on request or at exit. host_keep_child places a started child, host_child_info polls it without
 * blocking and drops it once ended, and host_stop_child takes it out under the lock before
 * signalling and reaping it outside the lock. host_shutdown_children sets the shutdown mark,
 * empties both slots, signals both groups and ends them against one deadline, then sets
 * children_ended so host_wait_children_ended returns.
 */
#include "hosting/children.hpp"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#ifdef NOVRA_TEST_HOOKS
#include "hosting/bridge_health.hpp"
#include "hosting/psk_mode.hpp"
#endif

namespace novra::hosting {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct HostChild {
  process::Child proc;
  ChildInfo info;
};

struct SlotState {
  std::mutex mu;
  std::optional<HostChild> child;
};

// Function-local statics, built on first use and shared by all threads; any slot other than Bridge
// maps to the tunnel slot.
SlotState& slot_of(Slot s) {
  static SlotState bridge, tunnel;
  return s == Slot::Bridge ? bridge : tunnel;
}

// The exit: its mark, and the end of both children that the launcher
// thread waits for.
struct Shutdown {
  // Atomic so host_shutting_down can read it without the mutex; it is still stored under mu so a
  // waiter in host_wait_shutdown cannot miss the notify between testing its predicate and
  // sleeping.
  std::atomic<bool> begun{false};
  std::mutex mu;
  std::condition_variable cv;
  bool children_ended = false;  // under mu
};
Shutdown& shutdown() {
  static Shutdown s;
  return s;
}

// Ends a child taken out of its slot: SIGTERM to its group, then SIGKILL at
// the deadline, and reaps it.
void end_child(process::Child& child, Clock::time_point deadline) {
  if (!child.running()) return;
  int pid = child.pid();
  auto now = Clock::now();
  // A deadline already past gives a zero wait, a bare poll; with 3500 ms grace and 1200 ms already
  // spent, the wait is 2300 ms.
  auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) : 0ms;
  auto ended = child.wait_for(left);
  // An empty result means the wait itself failed, false means still running; both lead to SIGKILL
  // and a blocking reap.
  if (!ended || !*ended) {
    child.kill();
    (void)child.wait();
  }
  // A grandchild of the group must not keep the port or the relay.
  ::kill(-pid, SIGKILL);
}

}  // namespace

Status host_keep_child(Slot s, process::Child proc, ChildInfo info) {
  HostChild child{std::move(proc), std::move(info)};
  auto& slot = slot_of(s);
  std::unique_lock lock(slot.mu);
  // Checked under the slot lock: shutdown sets the mark before it takes each slot lock, so a child
  // is either stored before the swap and ended there, or refused here.
  if (host_shutting_down()) {
    lock.unlock();
    ::kill(-child.proc.pid(), SIGTERM);
    end_child(child.proc, Clock::now() + kChildStopGrace);
    return fail("приложение выходит");
  }
  slot.child = std::move(child);
  return {};
}

bool host_child_alive(Slot s) { return host_child_info(s).has_value(); }

std::optional<ChildInfo> host_child_info(Slot s) {
  auto& slot = slot_of(s);
  std::lock_guard lock(slot.mu);
  if (!slot.child) return std::nullopt;
  // A zero wait only polls: empty when the query failed, true when the child ended, false while it
  // runs.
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
    // Swapping under the lock empties the slot at once; the slow ending runs after the lock is
    // released, so other callers are not held for the grace period.
    taken.swap(slot.child);
  }
  if (!taken) return;
  ::kill(-taken->proc.pid(), SIGTERM);
  end_child(taken->proc, Clock::now() + kChildStopGrace);
}

void host_shutdown_children() {
  {
    std::lock_guard lock(shutdown().mu);
    shutdown().begun.store(true);
  }
  shutdown().cv.notify_all();
  std::optional<HostChild> taken[2];
  for (Slot s : {Slot::Tunnel, Slot::Bridge}) {
    auto& slot = slot_of(s);
    std::lock_guard lock(slot.mu);
    taken[s == Slot::Tunnel ? 0 : 1].swap(slot.child);
  }
  // Every SIGTERM goes out before any wait, so both children share one grace window instead of
  // ending one after the other.
  for (auto& c : taken)
    if (c) ::kill(-c->proc.pid(), SIGTERM);
  auto deadline = Clock::now() + kChildStopGrace;
  for (auto& c : taken)
    if (c) end_child(c->proc, deadline);
  {
    std::lock_guard lock(shutdown().mu);
    // Set under mu so the predicate in host_wait_children_ended sees it after the notify.
    shutdown().children_ended = true;
  }
  shutdown().cv.notify_all();
}

void host_wait_children_ended() {
  std::unique_lock lock(shutdown().mu);
  shutdown().cv.wait(lock, [] { return shutdown().children_ended; });
}

bool host_shutting_down() { return shutdown().begun.load(); }

bool host_wait_shutdown(std::chrono::milliseconds d) {
  std::unique_lock lock(shutdown().mu);
  return shutdown().cv.wait_for(lock, d, [] { return shutdown().begun.load(); });
}

#ifdef NOVRA_TEST_HOOKS
namespace testing {
void reset_children_state() {
  forget_psk_mode();
  // Only the marks are reset; the slots are left as they are.
  shutdown().begun.store(false);
  {
    std::lock_guard lock(shutdown().mu);
    shutdown().children_ended = false;
  }
  forget_bridge_health();
}
}  // namespace testing
#endif

}  // namespace novra::hosting
