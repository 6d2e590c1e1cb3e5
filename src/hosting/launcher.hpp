// The host-mode launcher: one detached thread, started once at every start
// of the application, that sets the host folder up and keeps the bridge
// server and the tunnel client running for the application's whole life.
//
// Every 5 s a pass re-reads host.json, refreshes the hosted agent list and
// starts whichever child is not running; a child whose identity (svcId, key)
// or port no longer matches host.json is restarted, so a rotation made by
// another process (`--host-rotate`) takes effect here. The tunnel client
// runs only while our own bridge server does. A bridge port held by another
// program is reported twice and given up for a free one in the third pass.
// Between passes, at least every second, the running bridge server's health
// is confirmed for owner access.
#pragma once

#include <chrono>

namespace novra::hosting {

// Starts the launcher thread and returns at once; a failure to create the
// thread ends the process ("failed to spawn thread").
void host_spawn_launcher();
// The exit path: ends both children (host_shutdown_children), then waits
// for the launcher thread to finish its step and end, so that nothing of
// host mode still runs while the process takes itself down. Every step of
// a pass is bounded (the longest, the tunnel client's "-h", by 5 s).
void host_mode_exit();
// The launcher thread's body; returns when the application exits (or at
// once when the host folder cannot be set up).
void host_bridge_launch_thread_main();

#ifdef NOVRA_TEST_HOOKS
namespace testing {
// The pass interval (5 s) for tests; also read at launcher start from
// NOVRA_TEST_HOST_PASS_MS in test builds.
void set_launcher_pass(std::chrono::milliseconds pass);
}  // namespace testing
#endif

}  // namespace novra::hosting
