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
  GVariant* menu_item(int id) const;
  GVariant* item_properties(int id) const;
  void menu_event(int id, const char* event);

  GDBusConnection* bus_;
  TraySpec spec_;
  std::vector<unsigned char> icon_argb_;
  int icon_size_;
  LogFn log_;
  std::string service_;
  guint own_id_ = 0, watch_id_ = 0, item_reg_ = 0, menu_reg_ = 0;
  bool registered_once_ = false;
  bool warned_no_host_ = false;
};

}  // namespace novra::platform::dbus
