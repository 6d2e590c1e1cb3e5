// The command harness: the real core and dispatcher behind the headless
// shell, driven over stdin/stdout (line mode) or loopback HTTP (serve mode).
// Test-only; never installed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "platform/headless/headless_shell.hpp"

namespace novra::harness {

// Serialises whole lines on stdout, so answers and events never interleave.
class Output {
 public:
  void line(std::string_view text);

 private:
  std::mutex mutex_;
};

// The headless shell, printing what the opener, the file manager and the
// clipboard were asked as lines of their own ({"opened": URL},
// {"revealed": PATH}, {"clipboard": TEXT}), so that black-box tests see them.
class HarnessShell : public platform::HeadlessShell {
 public:
  explicit HarnessShell(Output& out) : out_(out) {}
  Status write_clipboard(std::string_view text) override;
  Status open_external(std::string_view target) override;
  Status reveal_path(std::string_view path) override;

 private:
  Output& out_;
};

// An event as one output line: {"event":NAME,"window":LABEL,"payload":...};
// LABEL is "*" for an event sent to every window.
std::string event_line(const platform::RecordedEvent& event);

// An answer as one output line: {"ok":RESULT} or {"err":"TEXT"}, with "id"
// first when the call carried one.
std::string answer_line(const commands::Answer& answer, const nlohmann::json* id);

// Commands that only the harness has, for tests of the dispatcher itself:
// slow bodies, a body that throws, and emitting any event.
std::vector<commands::Command> test_commands(platform::Shell& shell);

// Runs the line protocol on stdin until it ends; gives the exit code.
int run_line_mode(platform::HeadlessShell& shell, commands::Dispatcher& dispatcher, Output& out);

// Serves the dispatcher and the events over loopback HTTP on `port` (0 picks
// a free one) until stdin ends; gives the exit code.
int run_serve_mode(int port, platform::HeadlessShell& shell, commands::Dispatcher& dispatcher, Output& out);

}  // namespace novra::harness
