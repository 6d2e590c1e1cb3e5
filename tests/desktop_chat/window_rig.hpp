// The real application (build/novra-raveve) on a private desktop, driven the
// way a person drives it: xdotool moves the pointer, clicks and types into
// the window. What the page shows is read back through the shell's test
// probe (NOVRA_SHELL_PROBE=stdin: script bodies in, values out through the
// shell's trace file), which also keeps pictures of the window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_env.hpp"

namespace novra::test {

class RealWindow {
 public:
  // `home` is the person's HOME; `artifacts` gets the pictures; `extra_env`
  // adds or replaces "KEY=value" entries of the application's environment.
  RealWindow(DesktopEnv& env, std::filesystem::path home, std::filesystem::path artifacts,
             std::vector<std::string> extra_env = {});
  ~RealWindow();
  RealWindow(const RealWindow&) = delete;
  RealWindow& operator=(const RealWindow&) = delete;

  // Runs this copy of the application instead of the build's own (a test
  // that updates the program's folder runs one from a folder of its own).
  void set_program(std::filesystem::path program) { program_ = std::move(program); }

  // Starts the application and waits for the main page to have loaded.
  // Empty on success, else why not.
  std::string start();

  // The trace entries so far (each a JSON object the shell wrote).
  const std::vector<nlohmann::json>& trace();
  // The first trace entry `match` accepts, waiting up to `limit` for it.
  std::optional<nlohmann::json> wait_trace(const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Runs `body` as an async function in the window's page; its value, or
  // nullopt (with the reason in last_error()) when it failed or took longer
  // than `limit`.
  std::optional<nlohmann::json> js(const std::string& body, const std::string& window = "main",
                                   std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits in the page until the expression `condition` is truthy and gives
  // its value; nullopt when it was not within `limit` (scaled to the machine).
  std::optional<nlohmann::json> wait_js(const std::string& condition,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60),
                                        const std::string& window = "main");
  // Keeps a picture of the window as <artifacts>/<name>.png.
  bool snapshot(const std::string& name, const std::string& window = "main");
  // What the display shows in the window (not a fresh drawing of the page),
  // kept as <artifacts>/<name>.png; its path, or nullopt with the reason in
  // last_error().
  std::optional<std::filesystem::path> screen(const std::string& name, const std::string& window = "main");

  // Real input. `click` scrolls the first element matching `selector` into
  // view and clicks its middle with the pointer.
  bool click(const std::string& selector);
  void type(const std::string& text);
  void key(const std::string& keys);

  // The X window id of a window by its title ("" when there is none).
  std::string x_window(const std::string& title);
  std::string tool(const std::string& program, std::vector<std::string> args);

  process::Child& child() { return *child_; }
  const std::string& last_error() const { return last_error_; }
  // What went wrong, for a failed assertion: the last error, the trace's
  // entries other than command calls, and the application's log.
  std::string diagnosis();

 private:
  std::string send_probe(nlohmann::json line);
  DesktopEnv& env_;
  std::filesystem::path home_, artifacts_, trace_file_, program_;
  std::vector<std::string> env_entries_;
  std::optional<process::Child> child_;
  std::vector<nlohmann::json> trace_;
  std::size_t trace_offset_ = 0;
  int next_probe_ = 0;
  std::string main_window_;
  std::string last_error_;
};

// A string as a JavaScript literal (for building probe bodies).
std::string js_string(const std::string& s);

}  // namespace novra::test
