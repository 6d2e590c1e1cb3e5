// The desktop application on GTK and WebKitGTK: what the process entry needs
// to start it. No GTK type appears here, so the entry compiles without them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "result.hpp"

namespace novra::platform::gtk {

// The answer to one command: the result as compact JSON text, or the error
// text. Called exactly once, from any thread.
using CommandReply = std::function<void(Result<std::string>)>;

struct DesktopHooks {
  // A command from a page of "main" or "pill" (only those, and only while
  // their page is on the application's own origin). `body` carries the raw
  // bytes of the few commands that take them, else it is empty.
  std::function<void(std::string window, std::string name, std::string args_json,
                     std::string body, CommandReply reply)>
      on_command;
  // Runs once on the GUI thread when the event loop is ready and "main"
  // exists. An error stops the application.
  std::function<Status(Shell&)> setup;
  // The last event of the event loop, before the process ends or restarts.
  std::function<void()> on_exit;
  // The application log (category, message).
  std::function<void(std::string_view, std::string_view)> log;
  // Where "main" and "pill" keep their local storage; empty keeps it in
  // memory only.
  std::string web_data_dir;
};


class DesktopApp {
 public:
  virtual ~DesktopApp() = default;

  // Claims the single-instance name "com.kel.novra-agents" on the session
  // bus. When another instance already runs, it is asked to bring its main
  // window forward and the result's `is_secondary()` is true: the caller
  // then ends without touching anything else. Without a session bus the
  // process simply runs on its own.
  static Result<std::unique_ptr<DesktopApp>> create(int argc, char** argv);

  virtual bool is_secondary() const = 0;

  // The shell facade; valid for the whole life of the DesktopApp and usable
  // from any thread once `run` has started.
  virtual Shell& shell() = 0;

  // Creates "main", runs the setup hook and then the event loop until the
  // application exits. Returns the exit code. When a restart was asked, the
  // program is started again (by exec) after `on_exit` has run.
  virtual int run(DesktopHooks hooks) = 0;
};

// The desktop application with the shell's own services wired in: the
// setup step, the tray, the pill, notifications and the Yandex sign-in.
// `on_command` receives every other command. Returns the exit code.
int run_desktop(DesktopApp& app, DesktopHooks hooks);

}  // namespace novra::platform::gtk
