#include "commands/worker_pool.hpp"

#include <system_error>
#include <thread>

namespace novra::commands {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::post(std::function<void()> task) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() <= idle_) {
      wake_.notify_one();
      return;
    }
    if (threads_ < max_threads_) {
      try {
        std::thread(&WorkerPool::work, this).detach();
        ++threads_;
      } catch (const std::system_error&) {
        // No new thread: a running one will get to the task, unless there is
        // none, in which case the task is released here and its owner sees
        // it end without running.
        if (threads_ == 0) {
          dropped = std::move(queue_.back());
          queue_.pop_back();
        }
      }
    }
  }
  // `dropped` is destroyed outside the lock: its destructor may answer a call.
}

std::size_t WorkerPool::threads() {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task owned before taking the lock
    lock.lock();
  }
  --threads_;
  // Notify while holding the lock: once it is released the pool may be gone.
  gone_.notify_all();
}

}  // namespace novra::commands
