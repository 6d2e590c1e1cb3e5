// Notifications and the tray icon against real peers on a private session
// bus: python3-dbusmock's notification server and a StatusNotifierWatcher.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/dbus/desktop_bus.hpp"
#include "support/desktop_env.hpp"

using namespace novra;
using novra::test::DesktopEnv;
using namespace std::chrono_literals;

namespace {

GDBusConnection* connect(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_clear_error(&err);
  return c;
}

// A call that lets this thread's main context run while it waits, so that
// objects served from this thread can answer.
GVariant* call(GDBusConnection* c, const char* name, const char* path, const char* iface,
               const char* method, GVariant* params) {
  struct State {
    GVariant* result = nullptr;
    bool done = false;
  } st;
  g_dbus_connection_call(
      c, name, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* s = static_cast<State*>(p);
        GError* err = nullptr;
        s->result = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        g_clear_error(&err);
        s->done = true;
      },
      &st);
  DesktopEnv::wait_until([&] { return st.done; }, 10s);
  return st.result;
}

std::vector<std::string> logs;
platform::dbus::LogFn keep_log() {
  return [](std::string_view c, std::string_view m) { logs.push_back(std::string(c) + ": " + std::string(m)); };
}

// A tray icon under test with every change of `shown()` it reported.
struct WatchedTray {
  explicit WatchedTray(GDBusConnection* app, std::vector<platform::TraySpec::Item> items = {})
      : tray(app, plan(std::move(items)), std::vector<unsigned char>(16, 0), 2, keep_log()) {
    tray.on_change([this](bool shown) { reported.push_back(shown); });
  }
  static platform::TraySpec plan(std::vector<platform::TraySpec::Item> items) {
    platform::TraySpec p;
    p.id = "novra-tray";
    p.items = std::move(items);
    return p;
  }
  platform::dbus::StatusNotifierItem tray;
  std::vector<bool> reported;
};

}  // namespace

TEST(DesktopBus, NotificationsTravelAsArgumentsAndReplaceByTag) {
  DesktopEnv env({.notifications = true});
  ASSERT_TRUE(env.ok()) << env.error();
  GDBusConnection* app = connect(env.bus_address());
  ASSERT_NE(app, nullptr);
  {
    platform::dbus::DbusNotifier notifier(app, keep_log());
    auto notify_calls = [&] {
      return env.mock_calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify");
    };

    notifier.show({"It's \"Агент\" $(id)", "<b>5 & 6</b>'; rm -rf /", "", false});
    ASSERT_TRUE(DesktopEnv::wait_until([&] { return notify_calls().size() == 1; }));
    const std::string first = notify_calls()[0];
    // The title is plain text, the body is escaped markup; both arrive
    // exactly as data.
    EXPECT_EQ(first.rfind("[<'NOVRA Raveve'>, <uint32 0>, <''>, <\"It's \\\"Агент\\\" $(id)\">, "
                          "<'&lt;b&gt;5 &amp; 6&lt;/b&gt;&apos;; rm -rf /'>, ", 0), 0u) << first;

    // Two updates of one tag in quick succession: the second waits for the
    // first's id and replaces it, it never adds a second notice.
    notifier.show({"Агент", "думает", "novra0011223344556677", false});
    notifier.show({"Агент", "пишет", "novra0011223344556677", true});
    ASSERT_TRUE(DesktopEnv::wait_until([&] { return notify_calls().size() == 3; }));
    const auto calls = notify_calls();
    EXPECT_NE(calls[1].find("<uint32 0>"), std::string::npos) << calls[1];
    EXPECT_NE(calls[2].find("<uint32 2>"), std::string::npos) << calls[2];  // the id the server gave
    EXPECT_NE(calls[2].find("'suppress-sound': <true>"), std::string::npos) << calls[2];

    notifier.withdraw("novra0011223344556677");
    notifier.withdraw("never-shown");
    ASSERT_TRUE(DesktopEnv::wait_until([&] {
      return !env.mock_calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "CloseNotification").empty();
    }));
    const auto closes =
        env.mock_calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "CloseNotification");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_NE(closes[0].find("2"), std::string::npos) << closes[0];
  }
  g_object_unref(app);
}

TEST(DesktopBus, MissingNotificationServerNeverBlocks) {
  DesktopEnv env({});
  ASSERT_TRUE(env.ok()) << env.error();
  GDBusConnection* app = connect(env.bus_address());
  ASSERT_NE(app, nullptr);
  logs.clear();
  {
    platform::dbus::DbusNotifier notifier(app, keep_log());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) notifier.show({"Агент", "текст", i % 2 ? "tag" : "", false});
    notifier.withdraw("tag");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    // The failure is logged once, when the answers come back.
    ASSERT_TRUE(DesktopEnv::wait_until([] { return !logs.empty(); }));
    EXPECT_EQ(logs[0].rfind("notify: уведомления недоступны: ", 0), 0u) << logs[0];
  }
  g_object_unref(app);
}

TEST(DesktopBus, TrayIconRegistersAndServesItsMenu) {
  DesktopEnv env({.tray_watcher = true});
  ASSERT_TRUE(env.ok()) << env.error();
  GDBusConnection* app = connect(env.bus_address());
  GDBusConnection* host = connect(env.bus_address());
  ASSERT_TRUE(app && host);

  std::vector<std::string> menu_events;
  int activations = 0;
  platform::TraySpec plan;
  plan.id = "novra-tray";
  plan.tooltip = "NOVRA Raveve";
  plan.items = {{"tray_show", "Показать окно"}, {"tray_quit", "Выйти"}};
  plan.on_menu = [&](std::string_view id) { menu_events.emplace_back(id); };
  plan.on_activate = [&] { ++activations; };
  std::vector<unsigned char> icon(32 * 32 * 4, 0x80);
  {
    platform::dbus::StatusNotifierItem tray(app, plan, icon, 32, keep_log());
    ASSERT_TRUE(tray.start().has_value());
    auto registrations = [&] {
      return env.mock_calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "RegisterStatusNotifierItem");
    };
    ASSERT_TRUE(DesktopEnv::wait_until([&] { return !registrations().empty(); }));
    EXPECT_EQ(registrations()[0], "[<'" + tray.service_name() + "'>]");
    // The name the watcher was given must be ours by the time a host looks.
    const char* svc = tray.service_name().c_str();

    auto prop = [&](const char* name) -> std::string {
      GVariant* r = call(host, svc, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
      if (!r) return "<none>";
      gchar* t = g_variant_print(r, FALSE);
      std::string s = t;
      g_free(t);
      g_variant_unref(r);
      return s;
    };
    EXPECT_EQ(prop("Id"), "(<'novra-tray'>,)");
    EXPECT_EQ(prop("Title"), "(<'NOVRA Raveve'>,)");
    EXPECT_EQ(prop("ItemIsMenu"), "(<false>,)");
    EXPECT_EQ(prop("Menu"), "(<objectpath '/MenuBar'>,)");
    EXPECT_NE(prop("IconPixmap").find("[(32, 32, "), std::string::npos);

    GVariant* layout = call(host, svc, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_NE(layout, nullptr);
    gchar* text = g_variant_print(layout, FALSE);
    const std::string l = text;
    g_free(text);
    g_variant_unref(layout);
    const auto show_at = l.find("'label': <'Показать окно'>");
    const auto quit_at = l.find("'label': <'Выйти'>");
    EXPECT_NE(show_at, std::string::npos) << l;
    EXPECT_NE(quit_at, std::string::npos) << l;
    EXPECT_LT(show_at, quit_at);

    // A left click reaches the host as Activate; menu items as Event.
    GVariant* r = call(host, svc, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 5, 5));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    for (int id : {1, 2}) {
      r = call(host, svc, "/MenuBar", "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
      ASSERT_NE(r, nullptr);
      g_variant_unref(r);
    }
    r = call(host, svc, "/MenuBar", "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", 2, "hovered", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(menu_events, (std::vector<std::string>{"tray_show", "tray_quit"}));
  }
  g_object_unref(host);
  g_object_unref(app);
}

TEST(DesktopBus, NoTrayHostIsLoggedAndNotAnError) {
  DesktopEnv env({});
  ASSERT_TRUE(env.ok()) << env.error();
  GDBusConnection* app = connect(env.bus_address());
  logs.clear();
  {
    platform::TraySpec plan;
    plan.id = "novra-tray";
    plan.items = {{"tray_show", "Показать окно"}};
    platform::dbus::StatusNotifierItem tray(app, plan, std::vector<unsigned char>(16, 0), 2, keep_log());
    ASSERT_TRUE(tray.start().has_value());
    ASSERT_TRUE(DesktopEnv::wait_until([] { return !logs.empty(); }, 5s));
    EXPECT_EQ(logs[0].rfind("tray: значок в трее не показан", 0), 0u) << logs[0];
  }
  g_object_unref(app);
}

// Whether the icon is shown follows the desktop: no watcher, a watcher with
// no host, a host registering and leaving, the watcher ending and coming
// back. Each settled state is reported once, in order.
TEST(DesktopBus, TheIconCountsAsShownOnlyWhileATrayHostIsThere) {
  DesktopEnv env({});
  ASSERT_TRUE(env.ok()) << env.error();
  GDBusConnection* app = connect(env.bus_address());
  ASSERT_NE(app, nullptr);
  logs.clear();
  {
    WatchedTray watched(app, {{"tray_show", "Показать окно"}, {"tray_quit", "Выйти"}});
    auto& [tray, reported] = watched;
    ASSERT_TRUE(tray.start().has_value());
    const auto settled = [&](std::vector<bool> want) {
      return DesktopEnv::wait_until([&] { return reported == want; }) && tray.shown() == want.back();
    };
    const auto registrations = [&] {
      return env.mock_calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "RegisterStatusNotifierItem");
    };

    // No watcher on the bus.
    ASSERT_TRUE(settled({false})) << ::testing::PrintToString(reported);

    // A watcher that no host has registered with: the item registers, and
    // still nothing shows it.
    ASSERT_TRUE(env.start_tray_watcher(false)) << env.error();
    ASSERT_TRUE(DesktopEnv::wait_until([&] { return registrations().size() == 1; }));
    EXPECT_FALSE(tray.shown());
    EXPECT_EQ(reported, std::vector<bool>{false});

    // A panel starts and registers its host, then ends.
    ASSERT_TRUE(env.set_tray_host(true)) << env.error();
    ASSERT_TRUE(settled({false, true})) << ::testing::PrintToString(reported);
    ASSERT_TRUE(env.set_tray_host(false)) << env.error();
    ASSERT_TRUE(settled({false, true, false})) << ::testing::PrintToString(reported);
    ASSERT_TRUE(env.set_tray_host(true)) << env.error();
    ASSERT_TRUE(settled({false, true, false, true})) << ::testing::PrintToString(reported);

    // The watcher itself goes away and a new one with a host comes: the
    // item registers with it again and is shown.
    env.stop_tray_watcher();
    ASSERT_TRUE(settled({false, true, false, true, false})) << ::testing::PrintToString(reported);
    ASSERT_TRUE(env.start_tray_watcher(true)) << env.error();
    ASSERT_TRUE(settled({false, true, false, true, false, true})) << ::testing::PrintToString(reported);
    EXPECT_EQ(registrations().size(), 1u);
  }
  g_object_unref(app);
}

// A desktop whose watcher runs without a host from the start says so once.
TEST(DesktopBus, AWatcherWithoutAHostIsLoggedAndNotShown) {
  DesktopEnv env({.tray_watcher = true, .tray_host = false});
  ASSERT_TRUE(env.ok()) << env.error();
  GDBusConnection* app = connect(env.bus_address());
  ASSERT_NE(app, nullptr);
  logs.clear();
  {
    WatchedTray watched(app);
    auto& [tray, reported] = watched;
    ASSERT_TRUE(tray.start().has_value());
    ASSERT_TRUE(DesktopEnv::wait_until([&] { return !reported.empty(); }));
    EXPECT_EQ(reported, std::vector<bool>{false});
    EXPECT_FALSE(tray.shown());
    ASSERT_EQ(logs.size(), 1u) << ::testing::PrintToString(logs);
    EXPECT_TRUE(logs[0].starts_with("tray: значок в трее не показан: наблюдатель области уведомлений запущен"))
        << logs[0];
  }
  g_object_unref(app);
}

// A watcher owns its name a moment before it serves its method (the stand-in
// always does, a starting panel may): the item asks again and is shown.
TEST(DesktopBus, AWatcherNotReadyAtFirstStillTakesTheIcon) {
  DesktopEnv env({});
  ASSERT_TRUE(env.ok()) << env.error();
  ASSERT_TRUE(env.start_bare_tray_watcher()) << env.error();
  GDBusConnection* app = connect(env.bus_address());
  ASSERT_NE(app, nullptr);
  logs.clear();
  {
    WatchedTray watched(app);
    auto& [tray, reported] = watched;
    ASSERT_TRUE(tray.start().has_value());
    // Let the first registration meet the bare watcher.
    DesktopEnv::wait_until([] { return false; }, 300ms);
    ASSERT_TRUE(env.serve_tray_watcher(true)) << env.error();
    ASSERT_TRUE(DesktopEnv::wait_until([&] { return tray.shown(); })) << ::testing::PrintToString(logs);
    EXPECT_EQ(reported, std::vector<bool>{true});
    EXPECT_EQ(env.mock_calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "RegisterStatusNotifierItem").size(),
              1u);
  }
  g_object_unref(app);
}
