/*
 * Starts a private desktop session for tests: an optional Xvfb display, a session D-Bus daemon,
 * and python-dbusmock services for notifications and the tray watcher on that bus. Each child's
 * readiness is awaited, either as a line on stdout or as its bus name gaining an owner. The first
 * failure stops setup and leaves its message in error_. A lazily opened connection to the bus lets
 * tests drive the mocks and read their recorded calls, and child_env points the application under
 * test at this display and bus.
 */
#include "support/desktop_env.hpp"

#include <poll.h>
#include <unistd.h>

#include <thread>

#include "support/test_time.hpp"

namespace novra::test {

namespace {

// Reads one line from a child's output within `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // poll waits at most 100 ms, so the deadline is checked regularly; a timeout or an interrupted
    // poll just loops.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    // Reading one byte at a time consumes nothing past the newline from the child's pipe. End of
    // file or an error stops with whatever was read.
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  // At the deadline the partial line is returned; callers treat an empty one as failure.
  return line;
}

}  // namespace

DesktopEnv::DesktopEnv(Options o) {
  using namespace std::chrono_literals;
  // Setup runs display, then bus, then mocks. Each failure sets error_ and returns, so the later
  // pieces are never started.
  if (o.display) {
    // -displayfd picks a free display and prints its number when ready.
    process::Invocation plan{"Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"}};
    plan.capture_stderr = false;
    auto child = process::Child::start(plan);
    if (!child) {
      error_ = "Xvfb не запустился: " + child.error().message;
      return;
    }
    xvfb_.emplace(std::move(*child));
    const std::string n = read_line(xvfb_->stdout_fd(), 60s);
    if (n.empty()) {
      error_ = "Xvfb не сообщил номер дисплея";
      return;
    }
    // A bare number such as "99" becomes ":99".
    display_ = ":" + n;
  }
  {
    // --print-address=1 writes the bus address to stdout. The mocks and child_env need that
    // address, so nothing else starts without it.
    process::Invocation plan{"dbus-daemon", {"--session", "--nofork", "--print-address=1"}};
    plan.capture_stderr = false;
    auto child = process::Child::start(plan);
    if (!child) {
      error_ = "dbus-daemon не запустился: " + child.error().message;
      return;
    }
    bus_daemon_.emplace(std::move(*child));
    bus_address_ = read_line(bus_daemon_->stdout_fd(), 60s);
    if (bus_address_.empty()) {
      error_ = "dbus-daemon не сообщил адрес";
      return;
    }
  }
  if (o.notifications &&
      !start_mock({"-m", "dbusmock", "--template", "notification_daemon"}, "org.freedesktop.Notifications"))
    return;
  if (o.tray_watcher) start_tray_watcher(o.tray_host);
}

bool DesktopEnv::call_mock(const char* path, const char* iface, const char* method, GVariant* args,
                           const std::string& what) {
  GError* err = nullptr;
  // Every call goes to the bus name that the tray watcher mock owns, so this helper serves only
  // that mock.
  GVariant* r = g_dbus_connection_call_sync(bus(), "org.kde.StatusNotifierWatcher", path, iface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!r) {
    // err may still be null here, in which case the reason is left empty.
    error_ = what + ": " + (err ? err->message : "");
    g_clear_error(&err);
    return false;
  }
  g_variant_unref(r);
  return true;
}

bool DesktopEnv::start_tray_watcher(bool host) {
  // A watcher that is already running only switches its host flag, with the matching signal,
  // rather than being started twice.
  if (watcher_) return set_tray_host(host);
  // A fresh mock knows no methods or properties, so it has to be taught before use.
  return start_bare_tray_watcher() && serve_tray_watcher(host);
}

bool DesktopEnv::start_bare_tray_watcher() {
  return start_mock({"-m", "dbusmock", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                     "org.kde.StatusNotifierWatcher"},
                    "org.kde.StatusNotifierWatcher", &watcher_);
}

bool DesktopEnv::serve_tray_watcher(bool host) {
  // AddMethod gives RegisterStatusNotifierItem one string argument, no return value and empty
  // code. AddProperty then sets IsStatusNotifierHostRegistered to the starting host flag.
  return call_mock("/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "AddMethod",
                   g_variant_new("(sssss)", "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s", "", ""),
                   "не удалось научить наблюдателя трея") &&
         call_mock("/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "AddProperty",
                   g_variant_new("(ssv)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered",
                                 g_variant_new_boolean(host)),
                   "не удалось научить наблюдателя трея");
}

// The signal is emitted with an empty signature and no arguments.
bool DesktopEnv::set_tray_host(bool host) {
  // As a watcher does it: the property changes (with its PropertiesChanged)
  // and the host's arrival or departure is announced.
  return call_mock("/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Set",
                   g_variant_new("(ssv)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered",
                                 g_variant_new_boolean(host)),
                   "наблюдатель трея не сменил хоста") &&
         call_mock("/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "EmitSignal",
                   g_variant_new("(sss@av)", "org.kde.StatusNotifierWatcher",
                                 host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", "",
                                 g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)),
                   "наблюдатель трея не сообщил о хосте");
}

void DesktopEnv::stop_tray_watcher() {
  if (!watcher_) return;
  watcher_->kill();
  watcher_.reset();
  // Killing the process is not enough, because the bus name can still show an owner for a while.
  // This waits until NameHasOwner reports false, so a check made right after this call sees the
  // watcher gone.
  wait_until([&] {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    g_clear_error(&err);
    if (!r) return false;
    // Starting at TRUE means a reply that cannot be read counts as still owned, and the wait goes
    // on.
    gboolean has = TRUE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has == FALSE;
  });
}

bool DesktopEnv::start_mock(const std::vector<std::string>& args, const std::string& name,
                            std::optional<process::Child>* slot) {
  process::Invocation plan{"/usr/bin/python3", args};
  // The mock gets the private bus address on top of the inherited environment.
  plan.env = process::environment_with({{"DBUS_SESSION_BUS_ADDRESS", bus_address_}});
  plan.capture_stdout = false;
  plan.capture_stderr = false;
  auto child = process::Child::start(plan);
  if (!child) {
    error_ = "dbusmock не запустился: " + child.error().message;
    return false;
  }
  // The tray watcher gets its own slot so it can be stopped alone; the other mocks stay in mocks_
  // until destruction.
  if (slot)
    slot->emplace(std::move(*child));
  else
    mocks_.push_back(std::move(*child));
  const bool up = wait_until([&] {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    g_clear_error(&err);
    if (!r) return false;
    // Starting at FALSE, the opposite of stop_tray_watcher, means an unreadable reply counts as
    // not up yet.
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has == TRUE;
  });
  // The child stays stored even when its name never appears, so the destructor still kills it.
  if (!up) error_ = "имя " + name + " не появилось на шине";
  return up;
}

DesktopEnv::~DesktopEnv() {
  // The connection is closed before any child goes down. The children are then killed in order:
  // mocks, watcher, bus daemon, display.
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  for (auto& m : mocks_) m.kill();
  if (watcher_) watcher_->kill();
  if (bus_daemon_) bus_daemon_->kill();
  if (xvfb_) xvfb_->kill();
}

GDBusConnection* DesktopEnv::bus() {
  // The connection is opened on first use. With no bus address this returns null, and a failed
  // connect leaves conn_ null, so the next call tries again.
  if (conn_ || bus_address_.empty()) return conn_;
  GError* err = nullptr;
  // The flags make it authenticate as a client and register on the message bus, so it gets a
  // unique name and can call the mocks' names.
  conn_ = g_dbus_connection_new_for_address_sync(
      bus_address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_clear_error(&err);
  return conn_;
}

std::vector<std::string> DesktopEnv::child_env(const std::string& home) const {
  // The nullopt entries mark USERPROFILE and WAYLAND_DISPLAY as unset. GDK_BACKEND=x11 keeps GTK
  // on the X display rather than Wayland.
  std::map<std::string, std::optional<std::string>> changes = {
      {"HOME", home}, {"USERPROFILE", std::nullopt}, {"XDG_RUNTIME_DIR", home + "/run"},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_}, {"NO_AT_BRIDGE", "1"},
      {"WAYLAND_DISPLAY", std::nullopt}, {"GDK_BACKEND", "x11"},
      // The application's own calls out (the update check, the bridge's
      // reserve entrance) fail here instead of asking the machine's resolver.
      {"NOVRA_TEST_LOOPBACK_ONLY", "1"}};
  // DISPLAY is set only when Xvfb was started here.
  if (!display_.empty()) changes["DISPLAY"] = display_;
  return process::environment_with(changes);
}

std::vector<std::string> DesktopEnv::mock_calls(const std::string& bus_name, const std::string& path,
                                                const std::string& method) {
  std::vector<std::string> out;
  GError* err = nullptr;
  // GetMethodCalls returns an array of calls, each a timestamp and an argument list; child 1 of
  // each call holds the arguments.
  GVariant* r = g_dbus_connection_call_sync(bus(), bus_name.c_str(), path.c_str(), "org.freedesktop.DBus.Mock",
                                            "GetMethodCalls", g_variant_new("(s)", method.c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  // Any failed call gives an empty list rather than an error.
  if (!r) {
    g_clear_error(&err);
    return out;
  }
  GVariant* calls = g_variant_get_child_value(r, 0);
  for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
    GVariant* call = g_variant_get_child_value(calls, i);
    GVariant* args = g_variant_get_child_value(call, 1);
    // FALSE asks for no type annotations, so tests compare plain printed values.
    gchar* text = g_variant_print(args, FALSE);
    out.emplace_back(text);
    g_free(text);
    g_variant_unref(args);
    g_variant_unref(call);
  }
  g_variant_unref(calls);
  g_variant_unref(r);
  return out;
}

bool DesktopEnv::wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  // The limit passes through scaled() before the deadline is set. check() runs before the deadline
  // is first tested, so even a zero limit gets one try.
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (true) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Let the default main context run, so asynchronous D-Bus work of the
    // code under test (in this process) makes progress while we wait.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // A 20 ms pause between checks keeps the loop from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace novra::test
