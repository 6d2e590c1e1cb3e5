// Helpers for driving a dispatcher in tests: calls whose answers are
// collected and can be waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "commands/dispatcher.hpp"

namespace novra::commands::test_support {

class Answers {
 public:
  // A call whose answer is stored under `id`.
  Call make(std::string id, std::string name, nlohmann::json args = nlohmann::json::object(),
            std::string window = "main") {
    Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.window = std::move(window);
    c.respond = [this, id](Answer a) {
      std::lock_guard lock(mutex_);
      ++count_[id];
      answers_[id] = std::move(a);
      changed_.notify_all();
    };
    return c;
  }

  // Waits until `n` answers in all have come.
  bool wait_total(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return total_locked() >= n; });
  }

  Answer get(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return answers_.contains(id); });
    auto it = answers_.find(id);
    return it == answers_.end() ? Answer{false, "<no answer>"} : it->second;
  }

  int count(const std::string& id) {
    std::lock_guard lock(mutex_);
    return count_[id];
  }

  std::size_t total() {
    std::lock_guard lock(mutex_);
    return total_locked();
  }

 private:
  std::size_t total_locked() const {
    std::size_t n = 0;
    for (const auto& [id, c] : count_) n += c;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> count_;
};

// Runs one call and waits for its answer ("<no answer>" after `timeout`).
// The answer box outlives a call that answers after the wait gave up.
inline Answer call_once(Dispatcher& d, std::string name, nlohmann::json args = nlohmann::json::object(),
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto answers = std::make_shared<Answers>();
  Call c = answers->make("x", std::move(name), std::move(args));
  c.respond = [answers, inner = std::move(c.respond)](Answer a) { inner(std::move(a)); };
  d.call(std::move(c));
  return answers->get("x", timeout);
}

}  // namespace novra::commands::test_support
