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
};

class Dispatcher {
 public:
  // Serves the application's command table.
  explicit Dispatcher(platform::Shell& shell, DispatcherOptions options = {});
  // Serves another table (tests, the harness's extra commands). `table`
  // must outlive the dispatcher.
  Dispatcher(platform::Shell& shell, const std::vector<Command>& table, DispatcherOptions options = {});
  // Waits for every call already accepted to be answered. At the end of the
  // process use close() first: a body blocked on the network must not hold
  // the exit up.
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
  std::size_t in_flight() const { return in_flight_.load(); }

 private:
  struct Pending;
  void finished();
  const Command* lookup(std::string_view name) const;

  platform::Shell& shell_;
  const std::vector<Command>* table_;  // null: the application's table
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<bool> closed_{false};
  std::mutex idle_mutex_;
  std::condition_variable idle_;
  // Declared last so they are destroyed (and drained) first.
  std::unique_ptr<WorkerPool> sync_;
  std::unique_ptr<WorkerPool> async_;
};

}  // namespace novra::commands
