// A pool of worker threads that grows on demand up to a bound and shrinks
// when idle. Command bodies block for tens of seconds (SSH, bridge requests),
// so a fixed pool would let a few slow ones stall every other command; here a
// task waits only when `max_threads` tasks are already running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace novra::commands {

class WorkerPool {
 public:
  // `idle_timeout`: how long a thread with nothing to do stays around.
  explicit WorkerPool(std::size_t max_threads,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Runs every task already posted, then waits for the threads to end.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; tasks start in the order they were posted. When no thread
  // can be started and none is running, the task is dropped (destroyed
  // without running), so whatever it owns is released.
  void post(std::function<void()> task);

  std::size_t threads();
  std::size_t max_threads() const { return max_threads_; }

 private:
  void work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace novra::commands
