// A private desktop for tests that need a display or a session bus: an Xvfb
// server on a free display (no window manager), a D-Bus session daemon of
// its own, and python3-dbusmock peers on it (a notification server, a tray
// host's StatusNotifierWatcher). Everything is started by the test and
// killed when the object goes away.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/process.hpp"

namespace novra::test {

class DesktopEnv {
 public:
  struct Options {
    bool display = false;
    bool notifications = false;
    bool tray_watcher = false;
    // Whether the watcher reports a tray host registered with it (a watcher
    // without a host shows no icon).
    bool tray_host = true;
  };
  explicit DesktopEnv(Options options);
  ~DesktopEnv();
  DesktopEnv(const DesktopEnv&) = delete;
  DesktopEnv& operator=(const DesktopEnv&) = delete;

  // Empty when that part could not be started (the reason is in error()).
  const std::string& display() const { return display_; }           // ":N"
  const std::string& bus_address() const { return bus_address_; }
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  // Environment entries for a child that should use this desktop.
  std::vector<std::string> child_env(const std::string& home) const;

  // A connection of the test itself to the private bus.
  GDBusConnection* bus();

  // Calls a mock's recorded calls of `method` (dbusmock's GetMethodCalls):
  // each call's arguments as a GVariant tuple printed by g_variant_print.
  std::vector<std::string> mock_calls(const std::string& bus_name, const std::string& path,
                                      const std::string& method);

  // The tray's StatusNotifierWatcher, started, told whether a host is
  // registered (as its signal and property tell), or stopped while the
  // desktop runs: a panel starting or ending. False (reason in error())
  // when the watcher did not answer.
  bool start_tray_watcher(bool host);
  // A watcher that owns its bus name but serves nothing yet, as one does
  // for a moment while it starts; serve_tray_watcher() completes it.
  bool start_bare_tray_watcher();
  bool serve_tray_watcher(bool host);
  bool set_tray_host(bool host);
  void stop_tray_watcher();

  // Polls `check` until it holds or `limit` (scaled to the machine's load,
  // support/test_time.hpp) passes. The bound is generous:
  // a WebKit process starting on a machine busy with the whole suite can
  // take tens of seconds, and a wait that succeeds ends at once anyway.
  static bool wait_until(const std::function<bool()>& check,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  // Starts a python3-dbusmock peer owning `name`; it is kept in `slot`, or
  // among the desktop's other peers when no slot is given.
  bool start_mock(const std::vector<std::string>& args, const std::string& name,
                  std::optional<process::Child>* slot = nullptr);
  bool call_mock(const char* path, const char* iface, const char* method, GVariant* args, const std::string& what);
  std::optional<process::Child> xvfb_, bus_daemon_;
  std::vector<process::Child> mocks_;
  std::optional<process::Child> watcher_;
  std::string display_, bus_address_, error_;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace novra::test
