/*
 * Shows desktop notifications and a tray icon with a menu over a GDBus session connection.
 * DbusNotifier sends Notify calls asynchronously and keeps, per tag, the id the server returned,
 * so later content with the same tag replaces the earlier notification and withdraw can close it.
 * StatusNotifierItem exports an item object and a dbusmenu object, takes its own bus name and
 * registers that name with the StatusNotifierWatcher each time the watcher appears. It then
 * combines the registration answer, the host property and the watcher's signals into one
 * shown/hidden state, which it logs and reports through on_change_. Asynchronous replies carry a
 * shared alive flag, and in the tray a round or question number, so answers that arrive after
 * destruction or after a newer request are dropped.
 */
#include "platform/dbus/desktop_bus.hpp"

#include <unistd.h>

#include <memory>
#include <string_view>

namespace novra::platform::dbus {

namespace {

// Applies to every outgoing call in this file: Notify, CloseNotification, the watcher registration
// and the host property query.
constexpr int kCallTimeoutMs = 5000;

// Null errors and errors without a message both give the same fixed fallback text, so log lines
// never hold an empty cause.
std::string gerror_text(GError* e) { return e && e->message ? e->message : "неизвестная ошибка"; }

}  // namespace

// ---------------------------------------------------------------- notifications

DbusNotifier::DbusNotifier(GDBusConnection* bus, LogFn log)
    : bus_(bus), log_(std::move(log)), alive_(std::make_shared<bool>(true)) {
  // The notifier keeps its own reference to the connection for its lifetime; a null bus is
  // accepted and makes show and withdraw do nothing.
  if (bus_) g_object_ref(bus_);
}

// Pending Notify replies hold a copy of alive_, so clearing it here makes on_notify_reply drop
// their results instead of touching the freed notifier.
DbusNotifier::~DbusNotifier() {
  *alive_ = false;
  if (bus_) g_object_unref(bus_);
}

namespace {

// Heap context of one Notify call, owned by the reply callback, which deletes it; tag is copied
// because the Notification may be gone when the reply arrives.
struct NotifyCall {
  DbusNotifier* self;
  std::shared_ptr<bool> alive;
  std::string tag;
};

}  // namespace

// replaces is the server id to overwrite, or 0 for a new notification; the expire timeout of -1
// leaves the display time to the server and the actions array stays empty.
void DbusNotifier::send(const Notification& n, guint32 replaces) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The desktop-entry hint lets the server tie the notification to the application's desktop file;
  // suppress-sound is only sent for silent notifications.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("novra-raveve"));
  if (n.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  // The body is markup for most servers: escape it so that a text like
  // "<b>" or "&" shows as written. The title is plain text by definition.
  gchar* body = g_markup_escape_text(n.body.c_str(), -1);
  // The signature takes the app name, replaces id, icon (empty), summary, body, actions, hints and
  // timeout in that order.
  GVariant* params = g_variant_new("(susssasa{sv}i)", "NOVRA Raveve", replaces, "",
                                   n.title.c_str(), body, &actions, &hints, -1);
  g_free(body);
  // The call context holds a copy of alive_ rather than relying on this pointer alone;
  // on_notify_reply reclaims it.
  auto* call = new NotifyCall{this, alive_, n.tag};
  g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                         &DbusNotifier::on_notify_reply, call);
}

// Completes one Notify: records the returned id for the tag, then either closes the notification
// if a withdraw came while it was in flight, or sends the newest queued content over the same id.
void DbusNotifier::on_notify_reply(GObject* source, GAsyncResult* res, gpointer data) {
  // Taking ownership first frees the context on every return path below.
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* err = nullptr;
  GVariant* ret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  // The notifier was destroyed while the call was pending: only the reply and the error are
  // released.
  if (!*call->alive) {
    if (ret) g_variant_unref(ret);
    g_clear_error(&err);
    return;
  }
  DbusNotifier* self = call->self;
  // Stays 0 when the call failed, so a failed Notify never overwrites an id already known for the
  // tag.
  guint32 id = 0;
  if (ret) {
    g_variant_get(ret, "(u)", &id);
    g_variant_unref(ret);
  } else {
    // Only the first failure is logged, so a missing notification server does not fill the log
    // with one line per message.
    if (!self->warned_) {
      self->warned_ = true;
      self->log_("notify", "уведомления недоступны: " + gerror_text(err));
    }
    g_clear_error(&err);
  }
  // Untagged notifications keep no state, and a tag may be gone already if the entry was erased by
  // an earlier close.
  if (call->tag.empty()) return;
  auto it = self->tags_.find(call->tag);
  if (it == self->tags_.end()) return;
  Tagged& t = it->second;
  t.in_flight = false;
  // Example: show("x") gets id 7; a later update sent with replaces 7 may come back as 7 or a new
  // id, and the newest one is kept.
  if (id) t.id = id;
  // A withdraw arrived while this call was in flight: the entry is dropped now and the
  // notification just created is closed.
  if (t.close_after) {
    const guint32 close_id = t.id;
    self->tags_.erase(it);
    // With id 0 nothing was shown (Notify failed and no earlier id existed), so there is nothing
    // to close.
    if (close_id)
      g_dbus_connection_call(self->bus_, "org.freedesktop.Notifications",
                             "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                             "CloseNotification", g_variant_new("(u)", close_id), nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr,
                             nullptr);
    return;
  }
  // Only the newest content waits: show overwrote queued on each call, so intermediate updates are
  // skipped, and it goes out replacing t.id.
  if (t.queued) {
    Notification next = std::move(*t.queued);
    t.queued.reset();
    t.in_flight = true;
    self->send(next, t.id);
  }
}

// Tagged notifications go out one at a time per tag, since the id needed to replace an earlier one
// is only known once its Notify reply arrives.
void DbusNotifier::show(const Notification& n) {
  if (!bus_) return;
  // Each untagged notification is sent as a new one and is never tracked.
  if (n.tag.empty()) {
    send(n, 0);
    return;
  }
  // Creates the entry on the first use of a tag, with no id yet, so the first send passes 0 and
  // the server assigns one.
  Tagged& t = tags_[n.tag];
  // A newer show cancels a withdraw that was waiting for an in-flight reply.
  t.close_after = false;
  if (t.in_flight) {
    // The id of the notification is not known yet; send the newest content
    // once it is, so the update replaces rather than duplicates.
    t.queued = n;
    return;
  }
  t.in_flight = true;
  send(n, t.id);
}

// Unknown tags are ignored; an untagged notification cannot be withdrawn.
void DbusNotifier::withdraw(const std::string& tag) {
  auto it = tags_.find(tag);
  if (it == tags_.end() || !bus_) return;
  // The id is not known yet: any queued update is dropped and on_notify_reply closes the
  // notification when its id arrives.
  if (it->second.in_flight) {
    it->second.queued.reset();
    it->second.close_after = true;
    return;
  }
  const guint32 id = it->second.id;
  tags_.erase(it);
  // Id 0 means the earlier Notify failed and nothing is on screen.
  if (!id) return;
  g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         kCallTimeoutMs, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------- tray icon

namespace {

// Introspection data for the item interface; start registers its first interface at
// /StatusNotifierItem with the vtable below.
const char kItemXml[] = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// Introspection data for the menu interface, registered at /MenuBar, which the item's Menu
// property points to.
const char kMenuXml[] = R"XML(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)XML";

}  // namespace

// The icon is converted once here; hosts read it later through the IconPixmap property.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, TraySpec plan,
                                       std::vector<unsigned char> icon_rgba, int icon_size,
                                       LogFn log)
    : bus_(bus), spec_(std::move(plan)), icon_size_(icon_size), log_(std::move(log)) {
  if (bus_) g_object_ref(bus_);
  // The protocol carries pixmaps as ARGB32 in network byte order.
  icon_argb_.resize(icon_rgba.size());
  // Reorders each RGBA pixel to ARGB: R=10, G=20, B=30, A=255 becomes 255, 10, 20, 30. A trailing
  // partial pixel is not copied and stays zero after the resize.
  for (std::size_t i = 0; i + 3 < icon_rgba.size(); i += 4) {
    icon_argb_[i] = icon_rgba[i + 3];
    icon_argb_[i + 1] = icon_rgba[i];
    icon_argb_[i + 2] = icon_rgba[i + 1];
    icon_argb_[i + 3] = icon_rgba[i + 2];
  }
  // A name of this form, with the process id, is what start owns and what register_item passes to
  // the watcher.
  service_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
}

// Clearing alive_ first makes any registration, retry timer or host query still pending ignore its
// answer; then every subscription, name and object taken in start is released.
StatusNotifierItem::~StatusNotifierItem() {
  *alive_ = false;
  if (signal_id_) g_dbus_connection_signal_unsubscribe(bus_, signal_id_);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (own_id_) g_bus_unown_name(own_id_);
  if (item_reg_) g_dbus_connection_unregister_object(bus_, item_reg_);
  if (menu_reg_) g_dbus_connection_unregister_object(bus_, menu_reg_);
  if (bus_) g_object_unref(bus_);
}

// A missing bus is logged but not a failure: the application runs without a tray icon.
Status StatusNotifierItem::start() {
  // Without a bus, nothing is registered and no watcher callbacks ever run.
  if (!bus_) {
    log_("tray", "значок в трее не показан: нет сессионной шины D-Bus");
    return {};
  }
  // Static because GDBus keeps a pointer to each vtable for as long as the object stays
  // registered.
  static const GDBusInterfaceVTable kItemVtable = {&StatusNotifierItem::on_item_call,
                                                   &StatusNotifierItem::on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable kMenuVtable = {&StatusNotifierItem::on_menu_call,
                                                   &StatusNotifierItem::on_menu_property, nullptr, {}};
  GError* err = nullptr;
  GDBusNodeInfo* item = g_dbus_node_info_new_for_xml(kItemXml, &err);
  // The menu data is parsed only when the item data parsed, so err holds at most one error.
  GDBusNodeInfo* menu = item ? g_dbus_node_info_new_for_xml(kMenuXml, &err) : nullptr;
  if (!item || !menu) {
    std::string text = "Не удалось создать значок в трее: " + gerror_text(err);
    g_clear_error(&err);
    if (item) g_dbus_node_info_unref(item);
    return fail(text);
  }
  // The same this pointer is user data for both objects; the destructor unregisters them before
  // the item is freed.
  item_reg_ = g_dbus_connection_register_object(bus_, "/StatusNotifierItem", item->interfaces[0],
                                                &kItemVtable, this, nullptr, &err);
  if (item_reg_)
    menu_reg_ = g_dbus_connection_register_object(bus_, "/MenuBar", menu->interfaces[0],
                                                  &kMenuVtable, this, nullptr, &err);
  g_dbus_node_info_unref(item);
  g_dbus_node_info_unref(menu);
  // A half registration is left in item_reg_ and undone by the destructor.
  if (!item_reg_ || !menu_reg_) {
    std::string text = "Не удалось создать значок в трее: " + gerror_text(err);
    g_clear_error(&err);
    return fail(text);
  }
  // The name is owned without callbacks; whether hosts show the icon is learned only through the
  // watcher.
  own_id_ = g_bus_own_name_on_connection(bus_, service_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                         nullptr, nullptr, nullptr, nullptr);
  // A host registering or leaving later changes whether the icon is shown.
  signal_id_ = g_dbus_connection_signal_subscribe(bus_, nullptr, nullptr, nullptr, "/StatusNotifierWatcher",
                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &StatusNotifierItem::on_watcher_signal, this, nullptr);
  // The watcher may start after us (a panel restarting): register each time
  // it appears.
  watch_id_ = g_bus_watch_name_on_connection(bus_, "org.kde.StatusNotifierWatcher",
                                             G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &StatusNotifierItem::on_watcher_appeared,
                                             &StatusNotifierItem::on_watcher_vanished, this, nullptr);
  return {};
}

namespace {

// An answer of the watcher on its way back; `alive` is false once the item
// is gone.
struct WatcherCall {
  StatusNotifierItem* self;
  std::shared_ptr<bool> alive;
  unsigned question = 0;
};

}  // namespace

// Runs at start if a watcher exists and again after every restart of it; each time all knowledge
// about the previous watcher is cleared.
void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer p) {
  auto* self = static_cast<StatusNotifierItem*>(p);
  self->watcher_up_ = true;
  self->watcher_owner_ = owner ? owner : "";
  self->accepted_ = self->host_registered_ = false;
  self->accepted_known_ = self->host_known_ = self->host_signalled_ = false;
  // Bumping the round makes answers and retry timers from an earlier watcher instance fail their
  // round check.
  self->register_item(++self->watcher_round_, 0);
  self->ask_host();
  // From now on a vanishing watcher is reported as the icon going away rather than as no
  // notification area at all.
  self->registered_once_ = true;
}

namespace {

// A watcher may take its bus name a moment before it serves its object
// (one starting up, or a panel's restart): such an answer is tried again.
constexpr unsigned kRegisterAttempts = 8;

// These three errors mean the watcher's name exists but its object or method is not served yet;
// any other error is a final refusal.
bool watcher_not_ready(const GError* err) {
  return err && (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                 g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                 g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE));
}

// Context of one registration attempt: round ties it to one appearance of the watcher, attempt
// counts retries from 0.
struct RegisterCall {
  StatusNotifierItem* self;
  std::shared_ptr<bool> alive;
  unsigned round, attempt;
};

}  // namespace

// Registers the service name with the watcher, retrying with a doubling delay while the watcher is
// not ready, then records the answer and updates the shown state.
void StatusNotifierItem::register_item(unsigned round, unsigned attempt) {
  g_dbus_connection_call(
      bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
      "RegisterStatusNotifierItem", g_variant_new("(s)", service_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<RegisterCall> call(static_cast<RegisterCall*>(data));
        GError* err = nullptr;
        GVariant* ret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        if (ret) g_variant_unref(ret);
        StatusNotifierItem* self = call->self;
        // Answers for a destroyed item, a vanished watcher or an older round change nothing.
        if (*call->alive && self->watcher_up_ && call->round == self->watcher_round_) {
          // Attempts 0 to 6 are retried, so at most 8 calls go out per round.
          if (!ret && watcher_not_ready(err) && call->attempt + 1 < kRegisterAttempts) {
            // 100 ms, 200 ms, ... about 13 s in all.
            const guint delay_ms = 100u << call->attempt;
            // The timer callback owns the context; the round is checked again because the watcher
            // may have restarted during the delay.
            g_timeout_add(delay_ms, [](gpointer d) -> gboolean {
              std::unique_ptr<RegisterCall> again(static_cast<RegisterCall*>(d));
              if (*again->alive && again->round == again->self->watcher_round_)
                again->self->register_item(again->round, again->attempt + 1);
              return G_SOURCE_REMOVE;
            }, call.release());
          } else {
            // Reached on success, on a refusal, or when retries run out; the refusal text goes
            // into the log line written by note_state.
            self->accepted_ = ret != nullptr;
            self->accepted_known_ = true;
            self->refusal_ = ret ? "" : gerror_text(err);
            // A watcher that was not ready may not have answered about its
            // host either: its answer is asked again and awaited.
            if (call->attempt > 0) {
              self->host_known_ = false;
              self->ask_host();
            }
            self->note_state();
          }
        }
        g_clear_error(&err);
      },
      new RegisterCall{this, alive_, round, attempt});
}

// Reads IsStatusNotifierHostRegistered; each call gets a new question number and only the answer
// to the latest question is used.
void StatusNotifierItem::ask_host() {
  // Earlier questions still in flight become stale as soon as this number is taken.
  auto* call = new WatcherCall{this, alive_, ++host_question_};
  g_dbus_connection_call(
      bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
        GError* err = nullptr;
        GVariant* ret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        g_clear_error(&err);
        StatusNotifierItem* self = call->self;
        // The error text is not used: a failed query falls back to what the signals last said.
        if (*call->alive && self->watcher_up_ && call->question == self->host_question_) {
          // A watcher that does not answer the property is believed on its
          // signals alone.
          bool host = self->host_signalled_;
          if (ret) {
            GVariant* v = nullptr;
            g_variant_get(ret, "(v)", &v);
            if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(v);
            if (v) g_variant_unref(v);
          }
          self->host_registered_ = host;
          self->host_known_ = true;
          self->note_state();
        }
        if (ret) g_variant_unref(ret);
      },
      call);
}

// Receives every signal on /StatusNotifierWatcher because the subscription filters on nothing
// else; this handler keeps only those from the current watcher owner.
void StatusNotifierItem::on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar*,
                                           const gchar* iface, const gchar* signal, GVariant* params,
                                           gpointer p) {
  auto* self = static_cast<StatusNotifierItem*>(p);
  // Signals from another process using the same object path, or sent before a watcher appeared,
  // are ignored.
  if (!self->watcher_up_ || !sender || self->watcher_owner_ != sender) return;
  const std::string_view i = iface, s = signal;
  if (i == "org.kde.StatusNotifierWatcher") {
    if (s == "StatusNotifierHostRegistered") self->host_signalled_ = true;
    else if (s == "StatusNotifierHostUnregistered") self->host_signalled_ = false;
    else return;
  } else if (i == "org.freedesktop.DBus.Properties" && s == "PropertiesChanged") {
    const gchar* of = nullptr;
    // Only a well-formed PropertiesChanged about the watcher interface triggers a new query.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    g_variant_get_child(params, 0, "&s", &of);
    if (!of || std::string_view(of) != "org.kde.StatusNotifierWatcher") return;
  } else {
    return;
  }
  // The property says whether any host is left (one of several may go).
  self->ask_host();
}

// Logs and reports the shown state, but only once the watcher is up and both the registration
// answer and the host answer are known.
void StatusNotifierItem::note_state() {
  // Avoids reporting a guess between registration and the host query.
  if (!watcher_up_ || !host_known_ || !accepted_known_) return;
  const bool now = shown();
  // logged_shown_ is 1 or 0 for the last reported state; when unchanged nothing is logged or
  // reported.
  if (logged_shown_ == int(now)) return;
  // A value below zero means no state was reported yet; the first shown state is reported but not
  // logged.
  const bool first = logged_shown_ < 0;
  logged_shown_ = int(now);
  if (now && !first)
    log_("tray", "значок в трее показан: область уведомлений появилась");
  else if (!now && !accepted_)
    log_("tray", "значок в трее не показан: область уведомлений не приняла его: " + refusal_);
  else if (!now)
    log_("tray", "значок в трее не показан: наблюдатель области уведомлений запущен, но самой области "
                 "на рабочем столе нет; значок появится, когда она запустится");
  // Called for every change, the first known state included.
  if (on_change_) on_change_(now);
}

// Marks the watcher gone and invalidates every pending answer, then logs and reports the icon as
// hidden.
void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer p) {
  auto* self = static_cast<StatusNotifierItem*>(p);
  const int was = self->logged_shown_;
  self->watcher_up_ = self->accepted_ = self->host_registered_ = false;
  self->watcher_owner_.clear();
  // Both counters move so in-flight host queries and registrations, and their retry timers, are
  // discarded.
  ++self->host_question_;
  ++self->watcher_round_;
  // The no-area message is written once, and only if no watcher was ever seen; later
  // disappearances log only when the icon was shown.
  if (!self->warned_no_host_ && !self->registered_once_) {
    self->warned_no_host_ = true;
    self->log_("tray", "значок в трее не показан: на рабочем столе нет области уведомлений "
                       "(StatusNotifierWatcher); он появится, когда она запустится");
  } else if (was == 1) {
    self->log_("tray", "значок в трее пропал: область уведомлений закрылась");
  }
  self->logged_shown_ = 0;
  // The callback gets false when the state was shown or not reported yet, not when it was already
  // hidden.
  if (was != 0 && self->on_change_) self->on_change_(false);
}

// Every item method is answered with an empty reply before anything runs; only Activate has an
// effect, the others are accepted and ignored.
void StatusNotifierItem::on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* method, GVariant*, GDBusMethodInvocation* inv,
                                      gpointer p) {
  auto* self = static_cast<StatusNotifierItem*>(p);
  const std::string m = method;
  // Replying first means a slow on_activate cannot make the host's call time out.
  g_dbus_method_invocation_return_value(inv, nullptr);
  // Hosts send Activate for the primary (left) click once it is released;
  // the menu opens on the other button through the exported menu.
  if (m == "Activate" && self->spec_.on_activate) self->spec_.on_activate();
}

// Answers the item's read-only properties; nullptr for an unknown name lets GDBus report the
// error.
GVariant* StatusNotifierItem::on_item_property(GDBusConnection*, const gchar*, const gchar*,
                                               const gchar*, const gchar* property, GError**,
                                               gpointer p) {
  auto* self = static_cast<StatusNotifierItem*>(p);
  const std::string prop = property;
  auto pixmaps = [self] {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    // The bytes are copied from icon_argb_ into the new variant; width and height are both
    // icon_size_, so the icon is square.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, self->icon_argb_.data(),
                                                self->icon_argb_.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", self->icon_size_, self->icon_size_, bytes);
    return g_variant_builder_end(&b);
  };
  if (prop == "Category") return g_variant_new_string("ApplicationStatus");
  if (prop == "Id") return g_variant_new_string(self->spec_.id.c_str());
  if (prop == "Title") return g_variant_new_string(self->spec_.tooltip.c_str());
  if (prop == "Status") return g_variant_new_string("Active");
  if (prop == "WindowId") return g_variant_new_int32(0);
  // Empty names make hosts use IconPixmap instead of a theme icon.
  if (prop == "IconName" || prop == "OverlayIconName" || prop == "AttentionIconName")
    return g_variant_new_string("");
  if (prop == "IconPixmap") return pixmaps();
  if (prop == "ToolTip") {
    GVariantBuilder empty;
    g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", "", &empty, self->spec_.tooltip.c_str(), "");
  }
  if (prop == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (prop == "Menu") return g_variant_new_object_path("/MenuBar");
  return nullptr;
}

// Properties of one menu entry: id 0 is the root, ids 1 to N are spec_.items in order, any other
// id gets an empty dictionary.
GVariant* StatusNotifierItem::item_properties(int id) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (id >= 1 && id <= static_cast<int>(spec_.items.size())) {
    g_variant_builder_add(&props, "{sv}", "label",
                          g_variant_new_string(spec_.items[id - 1].text.c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// Builds a layout node; only the root lists children, so the tree is one level deep whatever depth
// the host asks for.
GVariant* StatusNotifierItem::menu_item(int id) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Each child is a leaf built by the recursive call with its own id.
  if (id == 0)
    for (int i = 1; i <= static_cast<int>(spec_.items.size()); ++i)
      g_variant_builder_add(&children, "v", menu_item(i));
  return g_variant_new("(i@a{sv}av)", id, item_properties(id), &children);
}

// Turns a click on menu id n into on_menu with the id of spec_.items[n-1]; other events and
// out-of-range ids are dropped.
void StatusNotifierItem::menu_event(int id, const char* event) {
  if (std::string(event) != "clicked") return;
  if (id < 1 || id > static_cast<int>(spec_.items.size())) return;
  if (spec_.on_menu) spec_.on_menu(spec_.items[id - 1].id);
}

// Serves the dbusmenu methods from spec_; the menu never changes, so layout requests always answer
// revision 1 and AboutToShow always says no update is needed.
void StatusNotifierItem::on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* method, GVariant* params,
                                      GDBusMethodInvocation* inv, gpointer p) {
  auto* self = static_cast<StatusNotifierItem*>(p);
  const std::string m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    // Only the parent id is used; depth and the requested property names are ignored.
    g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
    // A parent outside 1 to N other than 0 gives a node with no properties and no children.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", 1u, self->menu_item(parent)));
  } else if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai^a&s)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id;
    while (g_variant_iter_next(ids, "i", &id))
      g_variant_builder_add(&out, "(i@a{sv})", id, self->item_properties(id));
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &out));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // The returned dictionary is floating: sinking then unreferencing frees it, while the
    // looked-up value keeps its own reference until it is sent.
    GVariant* props = self->item_properties(id);
    GVariant* v = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(g_variant_ref_sink(props));
    if (!v) {
      g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
    g_variant_unref(v);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // Copied before replying, since the event string points into the call's parameters, which are
    // released with the invocation when it is answered.
    std::string ev = event;
    g_dbus_method_invocation_return_value(inv, nullptr);
    self->menu_event(id, ev.c_str());
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    std::vector<std::pair<int, std::string>> list;
    gint32 id;
    const gchar* ev;
    GVariant* data;
    guint32 ts;
    // Each event name is copied into the list and each data variant released, since the strings do
    // not outlive the reply below.
    while (g_variant_iter_next(events, "(i&svu)", &id, &ev, &data, &ts)) {
      list.emplace_back(id, ev);
      g_variant_unref(data);
    }
    g_variant_iter_free(events);
    GVariantBuilder errs;
    g_variant_builder_init(&errs, G_VARIANT_TYPE("ai"));
    // No id is ever reported as an error; the events run after the host has its answer.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errs));
    for (auto& [i, e] : list) self->menu_event(i, e.c_str());
  } else if (m == "AboutToShow") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    GVariantBuilder a, b;
    g_variant_builder_init(&a, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
    g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &a, &b));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// Fixed answers for the menu object's properties: protocol version 3, left-to-right text, normal
// status and no icon theme path.
GVariant* StatusNotifierItem::on_menu_property(GDBusConnection*, const gchar*, const gchar*,
                                               const gchar*, const gchar* property, GError**,
                                               gpointer) {
  const std::string prop = property;
  if (prop == "Version") return g_variant_new_uint32(3);
  if (prop == "TextDirection") return g_variant_new_string("ltr");
  if (prop == "Status") return g_variant_new_string("normal");
  if (prop == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

}  // namespace novra::platform::dbus
