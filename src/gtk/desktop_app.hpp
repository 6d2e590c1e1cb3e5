// The desktop application on GTK and WebKitGTK, as the process entry starts
// it. No GTK type appears here, so the entry compiles without GTK headers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "result.hpp"

namespace novra::gtk {

// This folder implements the platform layer's shell interface.
using platform::Shell;

// The answer to one command: the result as compact JSON text, or the error
// text. Called exactly once, from any thread.
using CommandReply = std::function<void(Result<std::string>)>;

// A call from a page. `headers` and `body` carry the raw-body form of the
// few commands that take bytes (`has_body` tells it from an empty body).
struct PageCall {
  std::string window;
  std::string name;
  std::string args_json;
  bool has_body = false;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct DesktopHooks {
  // A command from a page of "main" or "pill" (only those, and only while
  // their page is on the application's own origin).
  std::function<void(PageCall call, CommandReply reply)> on_command;
  // Runs once on the GUI thread when the event loop is ready and "main"
  // exists. An error stops the application (exit code 101).
  std::function<Status(Shell&)> setup;
  // The last event of the event loop, before the process ends or restarts.
  std::function<void()> on_exit;
  // The application log (category, message).
  std::function<void(std::string_view, std::string_view)> log;
  // The paths of a completed drop of files onto a window (only such paths
  // may later be attached by path). Called on the GUI thread.
  std::function<void(const std::vector<std::string>& paths)> files_dropped;
  // Where "main" and "pill" keep their local storage; empty keeps it in
  // memory only.
  std::string web_data_dir;
};

class DesktopApp {
 public:
  virtual ~DesktopApp() = default;

  // Builds the application; the display is opened here.
  static Result<std::unique_ptr<DesktopApp>> create();

  // The shell facade; valid for the whole life of the DesktopApp and usable
  // from any thread.
  virtual Shell& shell() = 0;

  // Creates "main", runs the setup hook and then the event loop until the
  // application exits. Returns the exit code. When a restart was asked, the
  // program is started again (by exec, same arguments) after `on_exit`.
  virtual int run(DesktopHooks hooks) = 0;

  // After `run`: lets window work that other threads still wait for finish
  // (commands answering while the program ends). Returns at once when there
  // is none.
  virtual void pump() = 0;
};

}  // namespace novra::gtk
