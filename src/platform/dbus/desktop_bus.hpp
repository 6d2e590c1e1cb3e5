// Desktop services reached over the session bus: notifications
// (org.freedesktop.Notifications) and the tray icon as a StatusNotifierItem
// with its menu (com.canonical.dbusmenu). Every call is asynchronous, so a
// missing or hanging peer never blocks the GUI thread or a caller. Each
// object is used from the thread that runs the default main context (the
// GUI thread of the desktop application). Only GIO is needed, so tests
// drive these against mock peers on a private bus without a display.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace novra::platform::dbus {

using LogFn = std::function<void(std::string_view, std::string_view)>;

class DbusNotifier {
 public:
  DbusNotifier(GDBusConnection* bus, LogFn log);
  ~DbusNotifier();
  void show(const Notification& n);
  void withdraw(const std::string& tag);

 private:
  struct Tagged {
    guint32 id = 0;           // the server's id, once known
    bool in_flight = false;   // a Notify for this tag awaits its reply
    std::optional<Notification> queued;  // newest content sent after the reply
    bool close_after = false;
  };
  void send(const Notification& n, guint32 replaces);
  static void on_notify_reply(GObject* source, GAsyncResult* res, gpointer data);

  GDBusConnection* bus_;
  LogFn log_;
  std::map<std::string, Tagged> tags_;
  bool warned_ = false;
  std::shared_ptr<bool> alive_;
};

class StatusNotifierItem {
 public:
  StatusNotifierItem(GDBusConnection* bus, TraySpec plan, std::vector<unsigned char> icon_rgba,
                     int icon_size, LogFn log);
  ~StatusNotifierItem();
  Status start();
  const std::string& service_name() const { return service_; }
  // Whether a tray host shows the icon now, so that a person can bring a
  // hidden window back through it: the watcher is on the bus, reports a
  // host registered with it, and took this item. Many desktops run no
  // host (or a watcher without one); this follows the bus as panels start
  // and end. False until the bus has answered.
  bool shown() const { return watcher_up_ && host_registered_ && accepted_; }
  // Called on the GUI thread with the new value each time `shown()` is
  // settled anew (the first time included).
  void on_change(std::function<void(bool shown)> fn) { on_change_ = std::move(fn); }

 private:
  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                           gpointer self);
  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError**, gpointer self);
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                           gpointer self);
  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError**, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* signal, GVariant*, gpointer self);
  // Reads the watcher's IsStatusNotifierHostRegistered; only the answer to
  // the latest question counts.
  void ask_host();
  // Registers with the watcher that appeared in `round`; `attempt` counts
  // the tries of a watcher that owns its name before it serves the method.
  void register_item(unsigned round, unsigned attempt);
  // Logs and reports a change of `shown()` once the state is known.
  void note_state();
  GVariant* menu_item(int id) const;
  GVariant* item_properties(int id) const;
  void menu_event(int id, const char* event);

  GDBusConnection* bus_;
  TraySpec spec_;
  std::vector<unsigned char> icon_argb_;
  int icon_size_;
  LogFn log_;
  std::string service_;
  guint own_id_ = 0, watch_id_ = 0, item_reg_ = 0, menu_reg_ = 0, signal_id_ = 0;
  bool registered_once_ = false;
  bool warned_no_host_ = false;
  bool watcher_up_ = false, host_registered_ = false, accepted_ = false;
  // What is known since the watcher last appeared: its answer about a host,
  // its answer to the registration, a host announced by its signal.
  bool host_known_ = false, accepted_known_ = false, host_signalled_ = false;
  std::string watcher_owner_, refusal_;
  unsigned host_question_ = 0;
  unsigned watcher_round_ = 0;  // one more each time the watcher appears or goes
  std::function<void(bool)> on_change_;
  int logged_shown_ = -1;  // -1: nothing logged yet
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace novra::platform::dbus
