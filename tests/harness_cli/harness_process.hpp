// Runs build/novra-harness (or the application) as a child process and
// reads its output line by line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/process.hpp"

namespace novra::test {

// The folder of the built programs (novra-harness, novra-raveve).
inline std::filesystem::path build_dir() { return std::filesystem::path(NOVRA_TEST_BIN_DIR).parent_path(); }

class HarnessProcess {
 public:
  explicit HarnessProcess(std::vector<std::string> args = {"--test-commands"},
                          std::filesystem::path program = build_dir() / "novra-harness");
  ~HarnessProcess();

  void send(const nlohmann::json& line) { send_raw(line.dump()); }
  void send_raw(const std::string& text);
  void close_stdin() { child_->close_stdin(); }

  // The waits below are bounded by their `timeout` scaled to the machine
  // (support/test_time.hpp).
  // The next output line of any kind, or nothing after `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next line that is not an event nor a line of what the opener, the
  // file manager or the clipboard were asked, parsed.
  nlohmann::json next_answer(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends a command without an id and gives its answer line.
  nlohmann::json call(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  // Every event line seen so far (including ones skipped by next_answer).
  std::vector<nlohmann::json> events();
  // Every {"opened"}, {"revealed"} and {"clipboard"} line seen so far.
  std::vector<nlohmann::json> asked();
  // Waits for the process to end and gives its exit code (-1 on time-out).
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int pid() const { return child_->pid(); }
  void kill() { child_->kill(); }

 private:
  std::optional<std::string> take_line(std::chrono::milliseconds timeout);
  std::optional<process::Child> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::vector<nlohmann::json> events_;
  std::vector<nlohmann::json> asked_;
  bool ended_ = false;
};

}  // namespace novra::test
