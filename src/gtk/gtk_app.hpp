// The GTK implementation of the desktop shell: windows with web views, the
// application's URI scheme, the command channel, events, and the desktop
// services (clipboard, opener, notifications, tray, hot keys).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gtk/desktop_app.hpp"
#include "platform/dbus/desktop_bus.hpp"

namespace novra::gtk {

// The platform layer's names that the GTK shell implements.
using platform::kMainWindow;
using platform::kPillWindow;
using platform::MonitorInfo;
using platform::Notification;
using platform::TraySpec;
using platform::WindowGeometry;
using platform::WindowSpec;
namespace dbus = platform::dbus;

// Queues `fn(data)` on the GUI thread's loop, from any thread. Unlike
// g_main_context_invoke it never runs `fn` in the calling thread, which that
// function does whenever the loop is not running at the moment (before the
// application starts, or while it ends and still answers calls): GTK and
// WebKit must only ever be touched from the GUI thread.
inline void post_to_gui(GSourceFunc fn, gpointer data) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, fn, data, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

class GtkDesktopApp final : public DesktopApp, public Shell {
 public:
  GtkDesktopApp();
  ~GtkDesktopApp() override;

  // DesktopApp
  Shell& shell() override { return *this; }
  int run(DesktopHooks hooks) override;
  void pump() override;

  // Shell
  void emit(std::string_view name, std::string_view payload_json,
            std::string_view window) override;
  bool window_exists(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status write_clipboard(std::string_view text) override;
  Status open_external(std::string_view target) override;
  Status reveal_path(std::string_view path) override;
  Status notify(const Notification& notification) override;
  void withdraw_notification(std::string_view tag) override;
  Status register_hotkey(std::string_view accelerator, std::function<void()> on_press) override;
  void unregister_hotkeys() override;
  void request_exit(int code) override;
  void request_restart() override;
  Status create_window(const WindowSpec& plan) override;
  Status destroy_window(std::string_view label) override;
  Result<WindowGeometry> window_geometry(std::string_view label) override;
  Status set_window_position(std::string_view label, double x, double y, bool logical) override;
  Status set_window_size(std::string_view label, double width, double height) override;
  Status center_window(std::string_view label) override;
  Result<std::vector<MonitorInfo>> monitors() override;
  Status create_tray(const TraySpec& plan) override;
  void hide_on_close(std::string_view label) override;

  struct Window;

 private:
  // Runs `fn` on the GUI thread and waits for it (directly when already
  // there). The GUI thread never waits for other threads, so this cannot
  // deadlock.
  template <typename T>
  T on_gui(std::function<T()> fn);
  bool on_gui_thread() const;

  Window* find(std::string_view label);
  Status build_window(const WindowSpec& plan, bool own_page);
  static void pin_size(Window* w, int width, int height);
  WebKitWebContext* app_context();
  void drain_events();
  void schedule_snapshot(Window* w);
  void write_snapshot(Window* w, const std::string& name);
  // The test probe (gtk_probe.cpp): does nothing unless a test asked for it.
  void start_probe();
  void probe_line(const std::string& line);
  // With the probe on, the page keeps its uncaught errors for the tests.
  static void add_probe_scripts(WebKitUserContentManager* ucm);
  void connect_file_drops(Window* w);
  void handle_call(Window* w, std::string call_json, WebKitScriptMessageReply* reply, JSCContext* ctx);
  void facility_command(Window* w, const std::string& name, const std::string& args_json,
                        CommandReply reply);
  void log(std::string_view category, std::string_view message);
  void trace(std::string_view line_json);
  void activate();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  void dispatch_page_call(Window* w, const std::string& cmd, const std::string& args_json,
                          std::optional<std::string> body,
                          std::vector<std::pair<std::string, std::string>> headers,
                          std::function<void(std::string cmd, Result<std::string>)> finish);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer window);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                   WebKitPolicyDecisionType, gpointer window);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer window);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer window);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer window);
  static void on_destroy(GtkWidget*, gpointer window);

  std::string exe_path_;
  GtkApplication* app_ = nullptr;
  bool started_ = false;
  std::thread::id gui_thread_;
  DesktopHooks hooks_;
  WebKitWebContext* app_ctx_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;

  std::mutex events_mu_;
  struct PendingEvent {
    std::string name, payload, window;
  };
  std::deque<PendingEvent> events_;

  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_{false};

  std::unique_ptr<dbus::StatusNotifierItem> tray_;
  std::unique_ptr<dbus::DbusNotifier> notifier_;
  struct Hotkey;
  std::vector<std::unique_ptr<Hotkey>> hotkeys_;
  bool keybinder_ready_ = false;
  bool heap_trimmed_ = false;

  std::mutex trace_mu_;
  std::string trace_path_;
  std::string snapshot_dir_;
  bool selftest_ = false;
  std::string probe_input_;
};

struct GtkDesktopApp::Window {
  GtkDesktopApp* app = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool external = false;
  // The user may not resize it: it has the size last asked for (pin_size).
  bool pinned = false;
  int pinned_width = 0, pinned_height = 0;
  bool hide_on_close = false;
  bool snapshot_taken = false;
  bool loaded = false;
  std::function<bool(std::string_view)> allow_navigation;
  std::function<void()> on_destroyed;
};

struct GtkDesktopApp::Hotkey {
  GtkDesktopApp* app;
  std::string keystring;
  std::function<void()> on_press;
};

template <typename T>
T GtkDesktopApp::on_gui(std::function<T()> fn) {
  if (on_gui_thread()) return fn();
  struct Job {
    std::function<T()> fn;
    std::promise<T> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto fut = job->done.get_future();
  post_to_gui(
      [](gpointer p) -> gboolean {
        std::unique_ptr<Job> j(static_cast<Job*>(p));
        j->done.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      job);
  return fut.get();
}

}  // namespace novra::gtk
