// Start-up of the application core: what the desktop application and the
// command harness share, in the order a launch runs it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace novra {

namespace commands {
class Dispatcher;
}
namespace platform {
class Shell;
}
class SingleInstance;

// Process-wide settings every launch makes first. A peer that closes a pipe
// or socket early must give a write error, not end the process, so SIGPIPE
// is ignored.
void prepare_process();

// The one-shot host-mode switches. Each is matched as a whole argument,
// byte for byte, anywhere on the command line (position 0 included).
struct CommandLine {
  bool host_rotate = false;
  bool host_pairing = false;
};
CommandLine scan_command_line(int argc, char** argv);

// Runs the switch mode, if any: prints the pairing card as one line of
// compact JSON on `out` and gives 0, or "host-rotate: {}" / "host-pairing: {}"
// with the error on `err` and gives 1. Gives -1 when no switch was given.
// "--host-rotate" wins when both are given.
int run_command_line_mode(const CommandLine& line, std::FILE* out, std::FILE* err);

// The start-up steps that need no window, after the single-instance guard:
// repair what interrupted writes left in the data folder (skipped silently
// when the folder cannot be resolved), then start the background services.
void start_core_services();

// What start-up hands the desktop application.
struct DesktopStart {
  // The running instance's guard; null when it could not be set up. The
  // desktop sets its "show main" handler once the main window exists.
  SingleInstance* instance = nullptr;

  // The command dispatcher for the desktop's windows.
  std::unique_ptr<commands::Dispatcher> make_dispatcher(platform::Shell& shell) const;

  // The core's part of the setup step, run once when the event loop is
  // ready (background threads of the bridge session and host mode).
  void start_background(platform::Shell& shell) const;

  // Run when the event loop reports the exit: stops host mode's children.
  void on_exit() const;

  // The paths of a completed drop of files onto a window: the only paths a
  // window may later have attached by path.
  void files_dropped(const std::vector<std::string>& paths) const;
};

// Builds and runs the desktop application until it exits; gives the exit
// code. 101 when it cannot be built.
using DesktopRunner = int (*)(DesktopStart& start);

// The whole life of the process: switches, single instance, data folder,
// services, then the desktop application through `runner`.
int run(int argc, char** argv, DesktopRunner runner);

}  // namespace novra
