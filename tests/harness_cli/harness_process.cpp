/*
 * Drives a child program over pipes for tests. The constructor starts it with a piped stdin, and a
 * reader thread splits its stdout into lines and queues them under mutex_, waking waiters through
 * cv_. take_line pops from that queue with a bounded wait. next_answer files event lines and
 * opener, file-manager or clipboard lines into their own lists and returns the first other line.
 */
#include "harness_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_time.hpp"

namespace novra::test {

HarnessProcess::HarnessProcess(std::vector<std::string> args, std::filesystem::path program) {
  process::Invocation plan;
  plan.program = program.string();
  plan.args = std::move(args);
  plan.stdin_mode = process::Stdin::pipe;
  plan.capture_stderr = false;
  auto started = process::Child::start(plan);
  if (!started) {
    ADD_FAILURE() << "cannot start " << program << ": " << started.error().message;
    // Aborting instead of returning keeps child_ set for every other member, and those members
    // dereference it without a check.
    std::abort();
  }
  child_.emplace(std::move(*started));
  int fd = child_->stdout_fd();
  reader_ = std::thread([this, fd] {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read of zero or less means end of output or an error, and it ends the loop; a final
      // piece without a newline is never queued.
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  });
}

HarnessProcess::~HarnessProcess() {
  child_->kill();
  (void)child_->wait_for(std::chrono::seconds(10));
  if (reader_.joinable()) reader_.join();
}

void HarnessProcess::send_raw(const std::string& text) {
  std::string line = text + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(child_->stdin_fd(), p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::optional<std::string> HarnessProcess::next_line(std::chrono::milliseconds timeout) {
  return take_line(scaled(timeout));
}

std::optional<std::string> HarnessProcess::take_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Waking on ended_ as well lets a caller return as soon as output ends, instead of waiting out
  // the whole timeout.
  cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = lines_.front();
  lines_.pop_front();
  return line;
}

nlohmann::json HarnessProcess::next_answer(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + scaled(timeout);
  for (;;) {
    // Each round recomputes what is left of one deadline, so skipped lines do not stretch the
    // total wait. For example, with a scaled 20 s, after 3 s of skipped events take_line gets
    // about 17 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto line = take_line(left);
    if (!line) return nullptr;
    auto value = nlohmann::json::parse(*line, nullptr, false);
    if (value.is_object() && value.contains("event")) {
      std::lock_guard lock(mutex_);
      events_.push_back(value);
      continue;
    }
    if (value.is_object() && value.size() == 1 &&
        (value.contains("opened") || value.contains("revealed") || value.contains("clipboard"))) {
      std::lock_guard lock(mutex_);
      asked_.push_back(value);
      continue;
    }
    // A line that is not JSON comes back as a JSON string of its text, so callers can still
    // inspect it.
    return value.is_discarded() ? nlohmann::json(*line) : value;
  }
}

std::vector<nlohmann::json> HarnessProcess::asked() {
  std::lock_guard lock(mutex_);
  return asked_;
}

nlohmann::json HarnessProcess::call(const std::string& name, const nlohmann::json& args) {
  send({{"cmd", name}, {"args", args}});
  return next_answer();
}

std::vector<nlohmann::json> HarnessProcess::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

int HarnessProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto r = child_->wait_for(scaled(timeout));
  // -1 covers both a failed wait and a time-out with no exit status.
  if (!r || !*r) return -1;
  return (*r)->exit_code;
}

}  // namespace novra::test
