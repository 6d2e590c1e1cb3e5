// The dispatcher: takes every command call of every window, finds the
// command, runs it in its mode and answers exactly once.
//
// - Synchronous commands run one at a time, in arrival order, on one thread
//   of their own (never on the GUI thread, which only hands calls over).
// - Asynchronous commands run as tasks on a pool that grows on demand, so a
//   few bodies blocked on the network never hold up the others.
// - A body that throws or loses its answer still answers once, with an
//   error text; an answer for a window that has closed is dropped.
// The dispatcher knows the calling window only by its label.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "commands/registry.hpp"
#include "commands/worker_pool.hpp"
#include "platform/shell.hpp"

namespace novra::commands {

// The text answered when a body ended without an answer (it threw, or its
// task was lost).
extern const char* const kNoAnswerText;
// The text answered for a call that comes while the application closes.
extern const char* const kClosedText;

struct DispatcherOptions {
  // Upper bound of asynchronous bodies running at once; more wait in line.
  std::size_t max_async_workers = 128;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // How long destruction waits for bodies still running (see ~Dispatcher).
  std::chrono::milliseconds exit_grace = std::chrono::seconds(3);
};

class Dispatcher {
 public:
  // Serves the application's command table.
  explicit Dispatcher(platform::Shell& shell, DispatcherOptions options = {});
  // Serves another table (tests, the harness's extra commands). `table`
  // must outlive the dispatcher.
  Dispatcher(platform::Shell& shell, const std::vector<Command>& table, DispatcherOptions options = {});
  // Stops taking calls and waits up to `exit_grace` for the calls in flight.
  // Bodies still blocked after that (an SSH start, a slow bridge) must not
  // hold the application's exit up: they are left to finish on their own
  // threads, their answers are dropped, and what they use of the dispatcher
  // stays allocated until the process ends.
  ~Dispatcher();

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Takes one call and returns at once; the answer comes through
  // `call.respond`, exactly once, from a dispatcher thread (or right here
  // for a name that is no command).
  void call(Call call);

  // Whether `name` is one of the commands served.
  bool handles(std::string_view name) const;

  // Blocks until every call accepted so far has been answered.
  void wait_idle();

  // Stops taking calls (later ones are answered with kClosedText) and waits
  // up to `grace` for the calls in flight. True when none is left; false
  // means bodies still run, and the caller should end the process without
  // destroying the dispatcher or the shell those bodies use.
  bool close(std::chrono::milliseconds grace);

  // Calls accepted and not yet answered.
  std::size_t in_flight() const;

 private:
  struct State;
  struct Pending;
  // Shared with every call in flight, so a call that outlives the
  // dispatcher still finds what it needs.
  std::shared_ptr<State> state_;
  std::chrono::milliseconds exit_grace_;
};

}  // namespace novra::commands
