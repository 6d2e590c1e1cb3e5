#include "gtk/gtk_app.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/access.hpp"
#include "context/config.hpp"
#include "shell/process.hpp"

namespace novra::gtk {

using nlohmann::json;

namespace {

GdkPixbuf* icon_pixbuf() {
  const auto rgba = context::default_window_icon_rgba();
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, context::kIconSize,
                                            context::kIconSize, context::kIconSize * 4);
  g_bytes_unref(bytes);
  return pb;
}

// This process's own arguments, for a restart with the same ones.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  if (out.empty()) out.push_back("novra-raveve");
  return out;
}

std::string self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Whether web content can be drawn by a graphics processor: a render node
// this user may open. Without one the engine composites through Mesa's
// software rasteriser, which in an idle main window cost about 130 MB
// (over a third of the whole process tree) and CPU time on every frame,
// against drawing the page directly.
bool gpu_available() {
  static const bool found = [] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
      if (e.path().filename().string().starts_with("renderD") && access(e.path().c_str(), R_OK | W_OK) == 0)
        return true;
    return false;
  }();
  return found;
}

// Turns off the engine's features of these identifiers for pages made with
// `settings`.
void turn_off_features(WebKitSettings* settings, std::initializer_list<std::string_view> ids) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    for (std::string_view id : ids)
      if (id == webkit_feature_get_identifier(f)) webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

// ----------------------------------------------------------------- lifecycle

Result<std::unique_ptr<DesktopApp>> DesktopApp::create() {
  if (!gtk_init_check(nullptr, nullptr))
    return fail("Не удалось открыть дисплей: оконная оболочка не может запуститься");
  return std::unique_ptr<DesktopApp>(std::make_unique<GtkDesktopApp>());
}

GtkDesktopApp::GtkDesktopApp() : exe_path_(self_exe()) {
#ifdef NOVRA_TEST_HOOKS
  if (const char* t = std::getenv("NOVRA_SHELL_TRACE")) trace_path_ = t;
  if (const char* s = std::getenv("NOVRA_SHELL_SNAPSHOT_DIR")) snapshot_dir_ = s;
  selftest_ = std::getenv("NOVRA_SHELL_SELFTEST") != nullptr;
#endif
  // One instance per user is kept by the process entry's own guard (taken
  // before the data folder is touched), so GLib's is not used.
  app_ = gtk_application_new(std::string(context::kIdentifier).c_str(), G_APPLICATION_NON_UNIQUE);
}

GtkDesktopApp::~GtkDesktopApp() {
  tray_.reset();
  notifier_.reset();
  if (app_ctx_) g_object_unref(app_ctx_);
  if (session_bus_) g_object_unref(session_bus_);
  if (app_) g_object_unref(app_);
}

bool GtkDesktopApp::on_gui_thread() const { return !started_ || std::this_thread::get_id() == gui_thread_; }

void GtkDesktopApp::log(std::string_view category, std::string_view message) {
  if (hooks_.log)
    hooks_.log(category, message);
  else
    g_printerr("[%.*s] %.*s\n", int(category.size()), category.data(), int(message.size()),
               message.data());
}

void GtkDesktopApp::trace(std::string_view line_json) {
  if (trace_path_.empty()) return;
  std::lock_guard lock(trace_mu_);
  std::ofstream out(trace_path_, std::ios::app);
  out << line_json << '\n';
}

int GtkDesktopApp::run(DesktopHooks hooks) {
  hooks_ = std::move(hooks);
  gui_thread_ = std::this_thread::get_id();
  started_ = true;
  GError* err = nullptr;
  session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!session_bus_) {
    log("shell", "сессионная шина D-Bus недоступна: уведомления и значок в трее отключены");
    g_clear_error(&err);
  }
  notifier_ = std::make_unique<dbus::DbusNotifier>(session_bus_, [this](auto c, auto m) { log(c, m); });

  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<GtkDesktopApp*>(self)->activate();
                   }),
                   this);
  // Ctrl+C in a terminal, the session ending or a service manager stopping
  // the program end it the way "Выйти" does: the exit hook runs and the web
  // processes are let go in order, instead of the process vanishing.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(sig, [](gpointer p) -> gboolean {
      static_cast<GtkDesktopApp*>(p)->request_exit(0);
      return G_SOURCE_CONTINUE;
    }, this);
  start_probe();
  g_application_hold(G_APPLICATION(app_));
  g_application_run(G_APPLICATION(app_), 0, nullptr);

  // The event loop has ended: the exit hook runs before anything else, so
  // that children of this process are stopped before a restarted one starts.
  if (hooks_.on_exit) hooks_.on_exit();
  for (auto& [label, w] : windows_)
    if (w->window) g_signal_handlers_disconnect_by_data(w->window, w.get());
  if (restart_ && !exe_path_.empty()) {
    std::vector<std::string> argv = own_arguments();
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The new process sets the engine's variables again for itself.
    std::vector<std::string> env = process::child_environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(exe_path_.c_str(), args.data(), envp.data());
    log("shell", "не удалось перезапустить приложение: " + std::string(g_strerror(errno)));
  }
  return exit_code_;
}

void GtkDesktopApp::pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void GtkDesktopApp::activate() {
  if (find(kMainWindow)) {
    (void)show_window(kMainWindow);
    return;
  }
  const context::WindowRecord& rec = context::main_window();
  WindowSpec plan;
  plan.label = std::string(rec.label);
  plan.url = std::string(rec.url);
  plan.title = std::string(rec.title);
  plan.width = rec.width;
  plan.height = rec.height;
  if (auto st = build_window(plan, true); !st) {
    log("shell", "не удалось создать главное окно: " + st.error());
    exit_code_ = 101;
    g_application_quit(G_APPLICATION(app_));
    return;
  }
  Window* main = find(kMainWindow);
  GdkGeometry hints{};
  hints.min_width = rec.min_width;
  hints.min_height = rec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(main->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_show_all(main->window);
  gtk_window_present(GTK_WINDOW(main->window));

  if (hooks_.setup) {
    if (auto st = hooks_.setup(*this); !st) {
      log("shell", "ошибка запуска приложения: " + st.error());
      g_printerr("NOVRA Raveve: ошибка запуска приложения: %s\n", st.error().c_str());
      exit_code_ = 101;
      g_application_quit(G_APPLICATION(app_));
    }
  }
}

void GtkDesktopApp::request_exit(int code) {
  exit_code_ = code;
  post_to_gui(
        [](gpointer p) -> gboolean {
        g_application_quit(G_APPLICATION(static_cast<GtkDesktopApp*>(p)->app_));
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkDesktopApp::request_restart() {
  restart_ = true;
  request_exit(0);
}
// ----------------------------------------------------------------- windows

// A window the user may not resize takes exactly the size asked for. Left to
// GTK as "not resizable", it would take its content's natural size, which a
// web view reports as its page's size, and a page that fills its window
// reports the window's own: such a window grew with each request but never
// shrank. Equal least and largest sizes keep the window manager from
// offering a resize all the same.
void GtkDesktopApp::pin_size(Window* w, int width, int height) {
  w->pinned = true;
  w->pinned_width = width;
  w->pinned_height = height;
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints,
                                GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_resize(GTK_WINDOW(w->window), width, height);
}

GtkDesktopApp::Window* GtkDesktopApp::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WebKitWebContext* GtkDesktopApp::app_context() {
  if (app_ctx_) return app_ctx_;
  // "main" and "pill" share one context: one local storage, kept under the
  // data folder so it survives restarts.
  WebKitWebsiteDataManager* mgr = nullptr;
  if (!hooks_.web_data_dir.empty()) {
    const std::string data = hooks_.web_data_dir + "/data";
    const std::string cache = hooks_.web_data_dir + "/cache";
    mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                          "base-cache-directory", cache.c_str(), nullptr);
  } else {
    mgr = webkit_website_data_manager_new_ephemeral();
  }
  app_ctx_ = webkit_web_context_new_with_website_data_manager(mgr);
  g_object_unref(mgr);
  const std::string scheme(context::kAppScheme);
  webkit_web_context_register_uri_scheme(app_ctx_, scheme.c_str(), &GtkDesktopApp::on_scheme_request,
                                         this, nullptr);
  // Calls that carry raw bytes (large uploads) come as requests on "ipc:",
  // which the pages' policy already admits for connections.
  webkit_web_context_register_uri_scheme(app_ctx_, "ipc", &GtkDesktopApp::on_ipc_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(app_ctx_);
  for (const char* s : {scheme.c_str(), "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, s);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s);
  }
  return app_ctx_;
}

Status GtkDesktopApp::build_window(const WindowSpec& plan, bool own_page) {
  if (find(plan.label)) return fail("Окно «" + plan.label + "» уже существует");
  auto w = std::make_unique<Window>();
  w->app = this;
  w->label = plan.label;
  w->external = !own_page;
  w->allow_navigation = plan.allow_navigation;
  w->on_destroyed = plan.on_destroyed;

  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, own_page);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!gpu_available()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Drawing without compositing, the engine cannot show a view transition:
    // the first one leaves the window its bare background, for good, while
    // the page runs on behind it (other effects, transforms and animations
    // included, draw well). Without the feature a page makes the same change
    // at once, as one written for engines without it does.
    turn_off_features(settings, {"ViewTransitions", "CrossDocumentViewTransitions"});
  }
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (own_page) {
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
#ifdef NOVRA_TEST_HOOKS
    // Tests record voice from WebKit's synthetic microphone: a machine
    // without sound hardware has no other. Only a test sets this.
    if (std::getenv("NOVRA_TEST_MOCK_CAPTURE"))
      webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
#endif
    // A hidden window keeps its timers at full rate: the main window lives
    // in the tray while turns stream into it, and the pill records voice.
    turn_off_features(settings, {"HiddenPageDOMTimerThrottling"});
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitWebContext* ctx = nullptr;
  if (own_page) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "novra", nullptr);
    add_probe_scripts(ucm);
    g_signal_connect(ucm, "script-message-with-reply-received::novra",
                     G_CALLBACK(&GtkDesktopApp::on_script_message), w.get());
    ctx = app_context();
  } else {
    // An outside page gets a context of its own: no shared storage, no
    // application scheme, no command channel.
    ctx = webkit_web_context_new_ephemeral();
  }
  // The application's own windows share one web process: the pill costs a
  // view, not a second engine.
  Window* related = nullptr;
  if (own_page)
    for (auto& [label, other] : windows_)
      if (!other->external) related = other.get();
  if (related)
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view,
                                           "user-content-manager", ucm, "settings", settings, nullptr));
  else
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                           "user-content-manager", ucm, "settings", settings, nullptr));
  if (!own_page) g_object_unref(ctx);
  g_object_unref(ucm);
  g_object_unref(settings);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_application(GTK_WINDOW(w->window), app_);
  gtk_window_set_title(GTK_WINDOW(w->window), plan.title.c_str());
  GdkPixbuf* icon = icon_pixbuf();
  gtk_window_set_icon(GTK_WINDOW(w->window), icon);
  g_object_unref(icon);
  gtk_window_set_default_size(GTK_WINDOW(w->window), plan.width, plan.height);
  if (!plan.resizable) pin_size(w.get(), plan.width, plan.height);
  gtk_window_set_decorated(GTK_WINDOW(w->window), plan.decorations);
  if (plan.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
  if (plan.all_workspaces) gtk_window_stick(GTK_WINDOW(w->window));
  if (plan.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), TRUE);
  }
  if (plan.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, rgba);
    gtk_widget_set_app_paintable(w->window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else if (own_page) {
    const auto& bg = context::main_window().background_rgba;
    GdkRGBA color{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
    webkit_web_view_set_background_color(w->view, &color);
    // The window itself too: until the view's first frame arrives the
    // toolkit's own light grey showed through.
    char rule[96];
    std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", bg[0], bg[1], bg[2]);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  // The main page draws its own tooltips inside the window; the engine's
  // pop-ups were cut at the window's edges and covered the menus they name.
  // The pill keeps them: its window is no taller than its bar.
  if (own_page && plan.label == kMainWindow)
    g_signal_connect(w->view, "query-tooltip",
                     G_CALLBACK(+[](GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer) -> gboolean {
                       g_signal_stop_emission_by_name(view, "query-tooltip");
                       return FALSE;
                     }),
                     nullptr);

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkDesktopApp::on_decide_policy), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkDesktopApp::on_load_changed), w.get());
  g_signal_connect(w->view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer p) -> gboolean {
                     auto* win = static_cast<Window*>(p);
                     win->app->log("shell", "страница не загрузилась в окне «" + win->label + "»: " +
                                                std::string(uri ? uri : "") + ": " +
                                                (error ? error->message : ""));
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
                     auto* win = static_cast<Window*>(p);
                     win->app->log("shell", "процесс страницы окна «" + win->label + "» завершился (" +
                                                std::to_string(static_cast<int>(reason)) + ")");
                   }),
                   w.get());
  g_signal_connect(w->view, "permission-request", G_CALLBACK(&GtkDesktopApp::on_permission_request), w.get());
  if (own_page) connect_file_drops(w.get());
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkDesktopApp::on_delete_event), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkDesktopApp::on_destroy), w.get());
  g_signal_connect(w->window, "map", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* win = static_cast<Window*>(p);
                     win->app->trace(json({{"kind", "shown"}, {"label", win->label}}).dump());
                     win->app->schedule_snapshot(win);
                   }),
                   w.get());

  const std::string url =
      own_page ? std::string(context::kAppOrigin) + "/" + plan.url + (selftest_ ? "?novra-selftest" : "")
               : plan.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  if (plan.visible && plan.label != kMainWindow) gtk_widget_show_all(w->window);
  trace(json({{"kind", "window"}, {"label", plan.label}, {"url", url}}).dump());
  windows_.emplace(plan.label, std::move(w));
  return {};
}

// Only the application's own two windows, on the application's own pages,
// may use the microphone (voice messages in the composer and the pill) and
// learn the names of the sound devices. Camera and screen stay closed, as
// does everything for any other page.
gboolean GtkDesktopApp::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* req, gpointer p) {
  auto* w = static_cast<Window*>(p);
  const char* uri = webkit_web_view_get_uri(view);
  const bool own = !w->external && (w->label == kMainWindow || w->label == kPillWindow) && uri &&
                   context::is_app_origin(uri);
  std::string what = "other";
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    const bool video = webkit_user_media_permission_is_for_video_device(media) ||
                       webkit_user_media_permission_is_for_display_device(media);
    what = video ? "camera" : audio ? "microphone" : "media";
    allow = own && audio && !video;
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(req)) {
    what = "device-info";
    allow = own;
  }
  if (allow)
    webkit_permission_request_allow(req);
  else
    webkit_permission_request_deny(req);
  w->app->trace(json({{"kind", "permission"}, {"label", w->label}, {"what", what}, {"allowed", allow}}).dump());
  return TRUE;
}

Status GtkDesktopApp::create_window(const WindowSpec& plan) {
  return on_gui<Status>([&]() -> Status { return build_window(plan, !plan.external); });
}

Status GtkDesktopApp::destroy_window(std::string_view label) {
  const std::string l(label);
  return on_gui<Status>([&]() -> Status {
    if (Window* w = find(l)) gtk_widget_destroy(w->window);
    return {};
  });
}

bool GtkDesktopApp::window_exists(std::string_view label) {
  const std::string l(label);
  return on_gui<bool>([&] { return find(l) != nullptr; });
}

Status GtkDesktopApp::show_window(std::string_view label) {
  const std::string l(label);
  return on_gui<Status>([&]() -> Status {
    Window* w = find(l);
    if (!w) return {};
    trace(json({{"kind", "present"}, {"label", l}}).dump());
    // Each step is tried even when one before it did nothing.
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_widget_show_all(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  });
}

Status GtkDesktopApp::hide_window(std::string_view label) {
  const std::string l(label);
  return on_gui<Status>([&]() -> Status {
    if (Window* w = find(l)) gtk_widget_hide(w->window);
    return {};
  });
}

void GtkDesktopApp::hide_on_close(std::string_view label) {
  const std::string l(label);
  on_gui<bool>([&] {
    if (Window* w = find(l)) w->hide_on_close = true;
    return true;
  });
}

gboolean GtkDesktopApp::on_delete_event(GtkWidget* widget, GdkEvent*, gpointer p) {
  auto* w = static_cast<Window*>(p);
  if (!w->hide_on_close) return FALSE;
  GtkDesktopApp* self = w->app;
  const bool tray = self->tray_ && self->tray_->shown();
  self->trace(json({{"kind", "close"}, {"label", w->label}, {"then", tray ? "hide" : "exit"}}).dump());
  gtk_widget_hide(widget);
  if (!tray) {
    // Nothing on this desktop could bring a hidden window back: closing
    // ends the program the way the tray's "Выйти" does.
    self->log("shell", "окно закрыто, а значка в трее нет: приложение завершается");
    self->request_exit(0);
  }
  return TRUE;
}

void GtkDesktopApp::on_destroy(GtkWidget*, gpointer p) {
  auto* w = static_cast<Window*>(p);
  GtkDesktopApp* self = w->app;
  auto it = self->windows_.find(w->label);
  if (it == self->windows_.end()) return;
  std::unique_ptr<Window> owned = std::move(it->second);
  self->windows_.erase(it);
  self->trace(json({{"kind", "destroyed"}, {"label", owned->label}}).dump());
  if (owned->on_destroyed) owned->on_destroyed();
}

Result<WindowGeometry> GtkDesktopApp::window_geometry(std::string_view label) {
  const std::string l(label);
  return on_gui<Result<WindowGeometry>>([&]() -> Result<WindowGeometry> {
    Window* w = find(l);
    if (!w) return fail("окно «" + l + "» не найдено");
    WindowGeometry g;
    g.scale = gtk_widget_get_scale_factor(w->window);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    // The size just asked for, not the one the display server has not yet
    // confirmed: the pill is placed right after a resize, and placed by its
    // old height a grown picker reached past the bottom of the screen.
    if (w->pinned) width = w->pinned_width, height = w->pinned_height;
    g.x = x * g.scale;
    g.y = y * g.scale;
    g.width = width * g.scale;
    g.height = height * g.scale;
    return g;
  });
}

Status GtkDesktopApp::set_window_position(std::string_view label, double x, double y, bool logical) {
  const std::string l(label);
  return on_gui<Status>([&]() -> Status {
    Window* w = find(l);
    if (!w) return fail("окно «" + l + "» не найдено");
    const double s = logical ? 1.0 : gtk_widget_get_scale_factor(w->window);
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(x / s)),
                    static_cast<int>(std::lround(y / s)));
    return {};
  });
}

Status GtkDesktopApp::set_window_size(std::string_view label, double width, double height) {
  const std::string l(label);
  return on_gui<Status>([&]() -> Status {
    Window* w = find(l);
    if (!w) return fail("окно «" + l + "» не найдено");
    const int cw = static_cast<int>(std::lround(width)), ch = static_cast<int>(std::lround(height));
    if (w->pinned) pin_size(w, cw, ch);
    else gtk_window_resize(GTK_WINDOW(w->window), cw, ch);
    return {};
  });
}

Status GtkDesktopApp::center_window(std::string_view label) {
  const std::string l(label);
  return on_gui<Status>([&]() -> Status {
    Window* w = find(l);
    if (!w) return fail("окно «" + l + "» не найдено");
    gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
    return {};
  });
}

Result<std::vector<MonitorInfo>> GtkDesktopApp::monitors() {
  return on_gui<Result<std::vector<MonitorInfo>>>([&]() -> Result<std::vector<MonitorInfo>> {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      MonitorInfo info;
      info.scale = gdk_monitor_get_scale_factor(m);
      GdkRectangle r, wa;
      gdk_monitor_get_geometry(m, &r);
      gdk_monitor_get_workarea(m, &wa);
      info.bounds = {r.x * info.scale, r.y * info.scale, r.width * info.scale, r.height * info.scale};
      info.work_area = {wa.x * info.scale, wa.y * info.scale, wa.width * info.scale,
                        wa.height * info.scale};
      // Without a window manager no monitor is marked primary; the first
      // one is then the primary, as on X11 generally.
      info.primary = primary ? m == primary : i == 0;
      out.push_back(info);
    }
    return out;
  });
}
}  // namespace novra::gtk
