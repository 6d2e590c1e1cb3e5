/*
 * Runs the desktop application on GTK and WebKitGTK. It builds toplevel windows that hold web
 * views, serves the application's pages from its own URI scheme, routes page commands to window
 * facilities or to the command hook, and pushes events back to the pages. Methods called from
 * other threads go through on_gui, which runs the work on the GUI thread and waits for its result;
 * emit instead queues events under a mutex and drains them there. Each Window is owned by windows_
 * and is the user data of its GTK signals, so it is dropped when its toplevel is destroyed. run
 * drives the lifecycle: the bus and notifier, then the activate signal that builds the main window
 * and runs setup, then the exit hook and an optional re-exec.
 */
#include "platform/gtk/gtk_app.hpp"

#include <gdk/gdkx.h>
#include <keybinder.h>
// Xlib defines Status as a macro; this file means novra::Status.
#undef Status
#include <libsoup/soup.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "context/access.hpp"
#include "context/config.hpp"
#include "context/facility.hpp"
#include "context/frontend_table.hpp"
#include "platform/dbus/desktop_bus.hpp"
#include "shell/pill_hotkey.hpp"

namespace novra::platform::gtk {

using nlohmann::json;

// Per-window state, owned by windows_ and passed as user data to the signals of its view and
// toplevel. An external window holds a page not served by the application: it gets no command
// channel, shared storage, events or snapshots.
struct GtkDesktopApp::Window {
  GtkDesktopApp* app = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool external = false;
  bool hide_on_close = false;
  // snapshot_taken and loaded together gate schedule_snapshot, so a picture is taken at most once,
  // and only after the page has finished loading.
  bool snapshot_taken = false;
  bool loaded = false;
  // Consulted by on_decide_policy for external windows only; a false answer blocks the navigation.
  std::function<bool(std::string_view)> allow_navigation;
  // Runs from on_destroy after the Window has already left windows_.
  std::function<void()> on_destroyed;
};

// A bound global key. Its address is keybinder's user data, so hotkeys_ must keep it alive until
// unregister_hotkeys.
struct GtkDesktopApp::Hotkey {
  GtkDesktopApp* app;
  std::string keystring;
  std::function<void()> on_press;
};

namespace {

// Quotes text as a JSON string literal, with escapes, for the error envelope of a reply.
std::string json_string(std::string_view s) { return json(std::string(s)).dump(); }

// Builds the window icon from the default RGBA bytes: 8-bit channels with alpha, a square of
// kIconSize, each row kIconSize*4 bytes long. The caller owns the returned reference.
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
  // /proc/self/cmdline holds the arguments separated by NUL bytes, so splitting on '\0' gives them
  // back with the program name first.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  // An unreadable cmdline still yields an argv that has a program name.
  if (out.empty()) out.push_back("novra-raveve");
  return out;
}

// The path of the running executable, or empty when the link cannot be read; an empty path makes
// run skip the restart.
std::string self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

// ----------------------------------------------------------------- lifecycle

Result<std::unique_ptr<DesktopApp>> DesktopApp::create() {
  // Fails as soon as GTK cannot open a display, before any window or bus work is done.
  if (!gtk_init_check(nullptr, nullptr))
    return fail("Не удалось открыть дисплей: оконная оболочка не может запуститься");
  return std::unique_ptr<DesktopApp>(std::make_unique<GtkDesktopApp>());
}

GtkDesktopApp::GtkDesktopApp() : exe_path_(self_exe()) {
#ifdef NOVRA_TEST_HOOKS
  // In test builds the trace file and snapshot folder come from the environment; otherwise both
  // stay empty, and trace and schedule_snapshot do nothing.
  if (const char* t = std::getenv("NOVRA_SHELL_TRACE")) trace_path_ = t;
  if (const char* s = std::getenv("NOVRA_SHELL_SNAPSHOT_DIR")) snapshot_dir_ = s;
#endif
  // One instance per user is kept by the process entry's own guard (taken
  // before the data folder is touched), so GLib's is not used.
  app_ = gtk_application_new(std::string(context::kIdentifier).c_str(), G_APPLICATION_NON_UNIQUE);
}

// The tray and the notifier are released first because they use session_bus_, which is released
// after them.
GtkDesktopApp::~GtkDesktopApp() {
  tray_.reset();
  notifier_.reset();
  if (app_ctx_) g_object_unref(app_ctx_);
  if (session_bus_) g_object_unref(session_bus_);
  if (app_) g_object_unref(app_);
}

// Before run starts, every thread counts as the GUI thread, so calls made during set-up run
// inline.
bool GtkDesktopApp::on_gui_thread() const { return !started_ || std::this_thread::get_id() == gui_thread_; }

// Runs fn on the GUI thread and returns its result. A call from another thread posts the job to
// the default main context and blocks on the future until the loop runs it, so callers' lambdas
// may capture locals by reference. The callback takes ownership of the job and frees it.
template <typename T>
T GtkDesktopApp::on_gui(std::function<T()> fn) {
  if (on_gui_thread()) return fn();
  struct Job {
    std::function<T()> fn;
    std::promise<T> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto fut = job->done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        std::unique_ptr<Job> j(static_cast<Job*>(p));
        j->done.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      job);
  return fut.get();
}

// Sends to the log hook, or to stderr as "[category] message" when no hook was given.
void GtkDesktopApp::log(std::string_view category, std::string_view message) {
  if (hooks_.log)
    hooks_.log(category, message);
  else
    g_printerr("[%.*s] %.*s\n", int(category.size()), category.data(), int(message.size()),
               message.data());
}

// Appends one JSON line per call to the trace file; the mutex keeps lines written from different
// threads whole. Nothing happens when there is no trace path.
void GtkDesktopApp::trace(std::string_view line_json) {
  if (trace_path_.empty()) return;
  std::lock_guard lock(trace_mu_);
  std::ofstream out(trace_path_, std::ios::app);
  out << line_json << '\n';
}

// Must be called on the thread that will be the GUI thread: it records that thread and sets
// started_, after which on_gui marshals calls made from other threads.
int GtkDesktopApp::run(DesktopHooks hooks) {
  hooks_ = std::move(hooks);
  gui_thread_ = std::this_thread::get_id();
  started_ = true;
  GError* err = nullptr;
  // The notifier is built even when this fails, with a null connection.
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
  // The hold keeps the application running when no window is open, so hiding every window does not
  // end the loop; only g_application_quit does.
  g_application_hold(G_APPLICATION(app_));
  // Runs with no arguments, so the command line is never passed to GApplication.
  g_application_run(G_APPLICATION(app_), 0, nullptr);

  // The event loop has ended: the exit hook runs before anything else, so
  // that children of this process are stopped before a restarted one starts.
  if (hooks_.on_exit) hooks_.on_exit();
  // The toplevels' delete, destroy and map handlers are cut, so a toplevel destroyed from here on
  // no longer reaches on_destroy or its other callbacks.
  for (auto& [label, w] : windows_)
    if (w->window) g_signal_handlers_disconnect_by_data(w->window, w.get());
  // A restart asked through request_restart replaces the process with execv, using the same
  // executable and arguments. execv returns only on failure; that is logged and falls through to
  // the exit code, which request_restart set to 0.
  if (restart_ && !exe_path_.empty()) {
    std::vector<std::string> argv = own_arguments();
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(exe_path_.c_str(), args.data());
    log("shell", "не удалось перезапустить приложение: " + std::string(g_strerror(errno)));
  }
  return exit_code_;
}

void GtkDesktopApp::activate() {
  // A second activation only brings the existing main window forward.
  if (find(kMainWindow)) {
    (void)show_window(kMainWindow);
    return;
  }
  const context::WindowRecord& rec = context::main_window();
  WindowSpec spec;
  spec.label = std::string(rec.label);
  spec.url = std::string(rec.url);
  spec.title = std::string(rec.title);
  spec.width = rec.width;
  spec.height = rec.height;
  // build_window leaves the main window hidden; it is shown here once its minimum size hints are
  // set.
  if (auto st = build_window(spec, true); !st) {
    log("shell", "не удалось создать главное окно: " + st.error());
    exit_code_ = 101;
    g_application_quit(G_APPLICATION(app_));
    return;
  }
  Window* main = find(kMainWindow);
  // Only the minimum size is hinted; the zero-initialised other fields are ignored because only
  // GDK_HINT_MIN_SIZE is passed.
  GdkGeometry hints{};
  hints.min_width = rec.min_width;
  hints.min_height = rec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(main->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_show_all(main->window);
  gtk_window_present(GTK_WINDOW(main->window));

  // Setup runs once the main window is on screen. If setup fails, the loop ends with exit code
  // 101, the same as when the main window cannot be built.
  if (hooks_.setup) {
    if (auto st = hooks_.setup(*this); !st) {
      log("shell", "ошибка запуска приложения: " + st.error());
      g_printerr("NOVRA Raveve: ошибка запуска приложения: %s\n", st.error().c_str());
      exit_code_ = 101;
      g_application_quit(G_APPLICATION(app_));
    }
  }
}

// Stores the code and then posts the quit to the default main context, so a call from any thread
// ends the loop on the GUI thread.
void GtkDesktopApp::request_exit(int code) {
  exit_code_ = code;
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        g_application_quit(G_APPLICATION(static_cast<GtkDesktopApp*>(p)->app_));
        return G_SOURCE_REMOVE;
      },
      this);
}

// The restart itself happens in run, after the loop has ended and on_exit has run.
void GtkDesktopApp::request_restart() {
  restart_ = true;
  request_exit(0);
}

// ----------------------------------------------------------------- windows

GtkDesktopApp::Window* GtkDesktopApp::find(std::string_view label) {
  // Null when no window has the label.
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Created on first use and cached in app_ctx_, then released in the destructor; own-page views
// that have no related view to share are built on it.
WebKitWebContext* GtkDesktopApp::app_context() {
  if (app_ctx_) return app_ctx_;
  // "main" and "pill" share one context: one local storage, kept under the
  // data folder so it survives restarts.
  WebKitWebsiteDataManager* mgr = nullptr;
  // With web_data_dir set, data and cache live in its "data" and "cache" subfolders; otherwise
  // storage is ephemeral.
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
  // Requests for the application scheme are answered by on_scheme_request, with this object as
  // user data.
  webkit_web_context_register_uri_scheme(app_ctx_, scheme.c_str(), &GtkDesktopApp::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(app_ctx_);
  // Marking the scheme secure and CORS-enabled makes WebKit treat pages served on it as a secure
  // context that may make cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  return app_ctx_;
}

// Builds one window and its web view on the GUI thread. own_page picks the application's
// treatment: script channel, shared context, background colour, file drops and an app-origin URL.
// Without it the page is external. Fails when the label is already taken.
Status GtkDesktopApp::build_window(const WindowSpec& spec, bool own_page) {
  if (find(spec.label)) return fail("Окно «" + spec.label + "» уже существует");
  auto w = std::make_unique<Window>();
  w->app = this;
  w->label = spec.label;
  w->external = !own_page;
  w->allow_navigation = spec.allow_navigation;
  w->on_destroyed = spec.on_destroyed;

  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, own_page);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (own_page) {
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitWebContext* ctx = nullptr;
  if (own_page) {
    // Own pages reach native code through the "novra" message handler, whose messages expect a
    // reply.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "novra", nullptr);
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
  // The last own window in label order becomes the related view. A view related to it shares its
  // web process and web context, so the context argument is not passed in that case.
  if (own_page)
    for (auto& [label, other] : windows_)
      if (!other->external) related = other.get();
  if (related)
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view,
                                           "user-content-manager", ucm, "settings", settings, nullptr));
  else
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                           "user-content-manager", ucm, "settings", settings, nullptr));
  // Only the ephemeral context belongs to this call, while app_ctx_ stays owned by the
  // application; the view holds its own references to the rest.
  if (!own_page) g_object_unref(ctx);
  g_object_unref(ucm);
  g_object_unref(settings);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_application(GTK_WINDOW(w->window), app_);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  GdkPixbuf* icon = icon_pixbuf();
  gtk_window_set_icon(GTK_WINDOW(w->window), icon);
  g_object_unref(icon);
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
  gtk_window_set_resizable(GTK_WINDOW(w->window), spec.resizable);
  // For a fixed-size window the view's size request sets the size, and set_window_size keeps that
  // request in step.
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.width, spec.height);
  gtk_window_set_decorated(GTK_WINDOW(w->window), spec.decorations);
  if (spec.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
  if (spec.all_workspaces) gtk_window_stick(GTK_WINDOW(w->window));
  if (spec.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), TRUE);
  }
  // A transparent window needs an RGBA visual, app-paintable drawing and a clear view background;
  // when no RGBA visual exists, the other two are still applied.
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, rgba);
    gtk_widget_set_app_paintable(w->window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else if (own_page) {
    const auto& bg = context::main_window().background_rgba;
    GdkRGBA color{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
    webkit_web_view_set_background_color(w->view, &color);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkDesktopApp::on_decide_policy), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkDesktopApp::on_load_changed), w.get());
  // Load failures are only logged; returning FALSE leaves WebKit's own error handling in place.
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
  g_signal_connect(w->view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* req, gpointer p) -> gboolean {
                     auto* win = static_cast<Window*>(p);
                     // Only the application's own pages may use the microphone
                     // (the pill records voice messages).
                     const char* uri = webkit_web_view_get_uri(view);
                     if (!win->external && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req) && uri &&
                         context::is_app_origin(uri)) {
                       webkit_permission_request_allow(req);
                     } else {
                       webkit_permission_request_deny(req);
                     }
                     return TRUE;
                   }),
                   w.get());
  // Only own pages receive dropped files as events.
  if (own_page) connect_file_drops(w.get());
  // delete-event may hide the window instead of closing it; destroy removes the Window from the
  // map.
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkDesktopApp::on_delete_event), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkDesktopApp::on_destroy), w.get());
  // Mapping is one of the two triggers of a snapshot and on_load_changed is the other, so the
  // picture waits for both, whichever comes last.
  g_signal_connect(w->window, "map", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* win = static_cast<Window*>(p);
                     win->app->trace(json({{"kind", "shown"}, {"label", win->label}}).dump());
                     win->app->schedule_snapshot(win);
                   }),
                   w.get());

  // Own pages load from the application origin, so spec.url "index.html" becomes kAppOrigin
  // followed by "/index.html"; external URLs load as given.
  const std::string url =
      own_page ? std::string(context::kAppOrigin) + "/" + spec.url : spec.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  // The main window stays hidden even when visible is set, because activate shows it.
  if (spec.visible && spec.label != kMainWindow) gtk_widget_show_all(w->window);
  trace(json({{"kind", "window"}, {"label", spec.label}, {"url", url}}).dump());
  // The Window enters the map last; its address, already handed to the signals, does not change
  // when the unique_ptr moves.
  windows_.emplace(spec.label, std::move(w));
  return {};
}

// Files dragged onto an application window reach its page as the events
// "window-drag-enter", "window-drag-over", "window-drag-drop" and
// "window-drag-leave" with {paths, position} (position in physical pixels
// of the page), instead of the web view's own drop handling: the page needs
// the files' paths, which a web drop never gives.
void GtkDesktopApp::connect_file_drops(Window* w) {
  GtkWidget* view = GTK_WIDGET(w->view);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  // Flags of 0 turn off GTK's automatic drop handling, so the callbacks below set the motion
  // status, fetch the data and finish the drop themselves; only text/uri-list with copy is
  // accepted.
  gtk_drag_dest_set(view, GtkDestDefaults(0), &uri_list, 1, GDK_ACTION_COPY);
  struct Drag {
    bool inside = false;
    bool dropping = false;
    int x = 0, y = 0;
  };
  // The drag state hangs on the view and is deleted together with it.
  auto* drag = new Drag;
  g_object_set_data_full(G_OBJECT(view), "novra-drag", drag, [](gpointer p) { delete static_cast<Drag*>(p); });
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK((+[](GtkWidget* widget, GdkDragContext* ctx, int x, int y, guint time, gpointer p) -> gboolean {
                     auto* win = static_cast<Window*>(p);
                     auto* d = static_cast<Drag*>(g_object_get_data(G_OBJECT(widget), "novra-drag"));
                     // GTK gives logical pixels; multiplying by the scale factor gives the page's
                     // physical pixels, so x 120 at scale 2 becomes 240.
                     const int s = gtk_widget_get_scale_factor(widget);
                     const json pos{{"x", x * s}, {"y", y * s}};
                     // The first motion of a drag reports the enter with empty paths, because the
                     // file list is only fetched on drop.
                     if (!d->inside) {
                       d->inside = true;
                       win->app->emit("window-drag-enter", json{{"paths", json::array()}, {"position", pos}}.dump(), win->label);
                     }
                     d->x = x;
                     d->y = y;
                     win->app->emit("window-drag-over", json{{"position", pos}}.dump(), win->label);
                     // Accepting with copy on each motion keeps the pointer showing a valid drop
                     // target.
                     gdk_drag_status(ctx, GDK_ACTION_COPY, time);
                     return TRUE;
                   })),
                   w);
  g_signal_connect(view, "drag-leave", G_CALLBACK((+[](GtkWidget* widget, GdkDragContext*, guint, gpointer p) {
                     auto* win = static_cast<Window*>(p);
                     auto* d = static_cast<Drag*>(g_object_get_data(G_OBJECT(widget), "novra-drag"));
                     // Stopping the emission keeps the web view's own leave handling from running.
                     g_signal_stop_emission_by_name(widget, "drag-leave");
                     // GTK sends a leave before every drop; that one is not the
                     // pointer leaving.
                     if (d->dropping || !d->inside) return;
                     d->inside = false;
                     win->app->emit("window-drag-leave", "null", win->label);
                   })),
                   w);
  // A drop only asks for the URI list; the event is sent when the data arrives, using the drop
  // position saved here.
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK((+[](GtkWidget* widget, GdkDragContext* ctx, int x, int y, guint time, gpointer) -> gboolean {
                     auto* d = static_cast<Drag*>(g_object_get_data(G_OBJECT(widget), "novra-drag"));
                     d->dropping = true;
                     d->x = x;
                     d->y = y;
                     gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
                     return TRUE;
                   })),
                   w);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK((+[](GtkWidget* widget, GdkDragContext* ctx, int, int, GtkSelectionData* data, guint,
                                  guint time, gpointer p) {
                     auto* win = static_cast<Window*>(p);
                     auto* d = static_cast<Drag*>(g_object_get_data(G_OBJECT(widget), "novra-drag"));
                     // Stopping here keeps the web view from treating the data as a web drop.
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                     json paths = json::array();
                     if (gchar** uris = gtk_selection_data_get_uris(data)) {
                       for (gchar** u = uris; *u; ++u)
                         if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                           paths.push_back(path);
                           g_free(path);
                         }
                       g_strfreev(uris);
                     }
                     const int s = gtk_widget_get_scale_factor(widget);
                     // Data that arrives without a drop emits nothing; in either case the drag
                     // state is reset for the next drag.
                     const bool was_drop = d->dropping;
                     d->dropping = false;
                     d->inside = false;
                     if (was_drop)
                       win->app->emit("window-drag-drop",
                                      json{{"paths", paths}, {"position", {{"x", d->x * s}, {"y", d->y * s}}}}.dump(),
                                      win->label);
                     // The drop counts as done only for a real drop with at least one local path,
                     // and the source is never asked to delete anything.
                     gtk_drag_finish(ctx, was_drop && !paths.empty(), FALSE, time);
                   })),
                   w);
}

// Runs build_window on the GUI thread; a spec marked external gets an outside page.
Status GtkDesktopApp::create_window(const WindowSpec& spec) {
  return on_gui<Status>([&]() -> Status { return build_window(spec, !spec.external); });
}

// Destroying the toplevel runs on_destroy, which removes the Window; an unknown label is not an
// error.
Status GtkDesktopApp::destroy_window(std::string_view label) {
  const std::string l(label);
  return on_gui<Status>([&]() -> Status {
    if (Window* w = find(l)) gtk_widget_destroy(w->window);
    return {};
  });
}

// Answered on the GUI thread, where windows_ is changed.
bool GtkDesktopApp::window_exists(std::string_view label) {
  const std::string l(label);
  return on_gui<bool>([&] { return find(l) != nullptr; });
}

// An unknown label succeeds without doing anything.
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

// From then on the close button hides the window and keeps its page; on_delete_event reads the
// flag.
void GtkDesktopApp::hide_on_close(std::string_view label) {
  const std::string l(label);
  on_gui<bool>([&] {
    if (Window* w = find(l)) w->hide_on_close = true;
    return true;
  });
}

// Returning TRUE stops the default handler, which would destroy the window; FALSE lets the close
// go ahead.
gboolean GtkDesktopApp::on_delete_event(GtkWidget* widget, GdkEvent*, gpointer p) {
  auto* w = static_cast<Window*>(p);
  if (!w->hide_on_close) return FALSE;
  gtk_widget_hide(widget);
  return TRUE;
}

// The Window is moved out of the map before on_destroyed runs, so the callback already sees the
// label as free; the Window itself is freed when this handler returns.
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

// Reports position and size in physical pixels, GTK's logical values times the scale factor: a
// position of 100,50 at scale 2 becomes 200,100.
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
    g.x = x * g.scale;
    g.y = y * g.scale;
    g.width = width * g.scale;
    g.height = height * g.scale;
    return g;
  });
}

// Physical coordinates are divided by the scale factor and rounded, so 301 at scale 2 moves the
// window to 151; logical coordinates pass unchanged.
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

// Width and height are rounded to whole pixels and used with no scaling, so 400.6 becomes 401.
Status GtkDesktopApp::set_window_size(std::string_view label, double width, double height) {
  const std::string l(label);
  return on_gui<Status>([&]() -> Status {
    Window* w = find(l);
    if (!w) return fail("окно «" + l + "» не найдено");
    const int cw = static_cast<int>(std::lround(width)), ch = static_cast<int>(std::lround(height));
    // A window the user may not resize follows its content's request.
    if (!gtk_window_get_resizable(GTK_WINDOW(w->window)))
      gtk_widget_set_size_request(GTK_WIDGET(w->view), cw, ch);
    gtk_window_resize(GTK_WINDOW(w->window), cw, ch);
    return {};
  });
}

// Sets GTK's centre placement policy for the window.
Status GtkDesktopApp::center_window(std::string_view label) {
  const std::string l(label);
  return on_gui<Status>([&]() -> Status {
    Window* w = find(l);
    if (!w) return fail("окно «" + l + "» не найдено");
    gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
    return {};
  });
}

// Lists every monitor of the default display, with bounds and work area scaled to physical pixels
// by that monitor's own factor; with no display the list is empty.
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

// ----------------------------------------------------------------- pages

void GtkDesktopApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
  // Serves the application's pages from the frontend table. Only URIs on the application origin
  // are looked up, and any status other than 200 becomes a not-found error, so the page never sees
  // other statuses.
  auto* self = static_cast<GtkDesktopApp*>(p);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  context::FrontendResponse r;
  if (uri && context::is_app_origin(uri)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    r = context::serve_frontend_request(path ? path : "/");
  } else {
    r.status = 404;
  }
  if (r.status != 200) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The body moves to the heap and the GBytes owns it: its free function deletes the string once
  // the stream no longer needs it.
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer s) { delete static_cast<std::string*>(s); }, body);
  const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  // The header set repeats the Content-Type and adds the table's Content-Security-Policy when
  // there is one.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  if (!r.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", r.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  self->trace(json({{"kind", "serve"}, {"path", r.key}, {"type", r.content_type}, {"csp", r.csp}}).dump());
}

// Only a finished load counts; loaded then stays true for the life of the window.
void GtkDesktopApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  auto* w = static_cast<Window*>(p);
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  w->app->trace(json({{"kind", "loaded"}, {"label", w->label}, {"uri", uri ? uri : ""}}).dump());
  w->loaded = true;
  if (gtk_widget_get_visible(w->window)) w->app->schedule_snapshot(w);
}

// Snapshots are taken only when a snapshot folder is set, for loaded own pages, once each.
// snapshot_taken is set first so that a second trigger does nothing, and a failed snapshot clears
// it so that a later load or map can try again.
void GtkDesktopApp::schedule_snapshot(Window* w) {
  if (snapshot_dir_.empty() || w->snapshot_taken || w->external || !w->loaded) return;
  w->snapshot_taken = true;
  // Give the page a moment to run its scripts before the picture is taken.
  g_timeout_add(
      700,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Window*>(p);
        webkit_web_view_get_snapshot(
            w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer p) {
              auto* w = static_cast<Window*>(p);
              GError* err = nullptr;
              cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
              if (!s) {
                w->snapshot_taken = false;
                g_clear_error(&err);
                return;
              }
              // Saved as the label's PNG in the snapshot folder, replacing any earlier one.
              const std::string path = w->app->snapshot_dir_ + "/" + w->label + ".png";
              cairo_surface_write_to_png(s, path.c_str());
              cairo_surface_destroy(s);
              w->app->trace(json({{"kind", "snapshot"}, {"label", w->label}, {"path", path}}).dump());
            },
            w);
        return G_SOURCE_REMOVE;
      },
      w);
}

gboolean GtkDesktopApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer p) {
  auto* w = static_cast<Window*>(p);
  // Responses are never filtered, only navigations and new-window requests.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";

  // External pages may navigate wherever allow_navigation permits, or anywhere when it is unset,
  // but they never open new windows.
  if (w->external) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (w->allow_navigation && !w->allow_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  // The application's windows stay on its own pages; links elsewhere go to
  // the system's browser (when the opener would open them at all).
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (context::is_app_origin(uri) || uri == "about:blank"))
    return FALSE;
  // Everything else in an own window is refused here, including new-window requests to the
  // application origin; addresses the opener permits are handed to the system's opener.
  webkit_policy_decision_ignore(decision);
  if (context::opener_url_allowed(uri)) (void)w->app->open_external(uri);
  w->app->trace(json({{"kind", "refused-navigation"}, {"label", w->label}, {"uri", uri}}).dump());
  return TRUE;
}

// ----------------------------------------------------------------- commands

gboolean GtkDesktopApp::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                          WebKitScriptMessageReply* reply, gpointer p) {
  // A message is either the call JSON as a string, or an object with call, body and headers. A
  // body is copied from a typed array or an ArrayBuffer, and headers keep only their string
  // values.
  auto* w = static_cast<Window*>(p);
  std::string call;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    call = s ? s : "";
    g_free(s);
  } else if (jsc_value_is_object(value)) {
    JSCValue* c = jsc_value_object_get_property(value, "call");
    if (c && jsc_value_is_string(c)) {
      char* s = jsc_value_to_string(c);
      call = s ? s : "";
      g_free(s);
    }
    if (c) g_object_unref(c);
    JSCValue* b = jsc_value_object_get_property(value, "body");
    if (b) {
      gsize len = 0;
      gpointer data = nullptr;
      if (jsc_value_is_typed_array(b))
        data = jsc_value_typed_array_get_data(b, &len);
      else if (jsc_value_is_array_buffer(b))
        data = jsc_value_array_buffer_get_data(b, &len);
      // A body of any other type is ignored, leaving body unset.
      if (data) body = std::string(static_cast<const char*>(data), len);
      g_object_unref(b);
    }
    JSCValue* h = jsc_value_object_get_property(value, "headers");
    if (h && jsc_value_is_object(h)) {
      gchar** names = jsc_value_object_enumerate_properties(h);
      for (gchar** n = names; n && *n; ++n) {
        JSCValue* v = jsc_value_object_get_property(h, *n);
        if (v && jsc_value_is_string(v)) {
          char* text = jsc_value_to_string(v);
          headers.emplace_back(*n, text ? text : "");
          g_free(text);
        }
        if (v) g_object_unref(v);
      }
      g_strfreev(names);
    }
    if (h) g_object_unref(h);
  }
  // The reply and the context must outlive this handler; the job posted by finish in handle_call
  // releases both once it has answered.
  webkit_script_message_reply_ref(reply);
  // The reply value is made in the message's own context: a JavaScript
  // context of our own in this process would start a second engine here.
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  w->app->handle_call(w, std::move(call), std::move(body), std::move(headers), reply, ctx);
  // TRUE tells WebKit that the reply will be given later.
  return TRUE;
}

// Checks and dispatches one page call. Each rejection answers at once through finish, and every
// answer is wrapped, traced and returned on the GUI thread.
void GtkDesktopApp::handle_call(Window* w, std::string call_json, std::optional<std::string> body,
                                std::vector<std::pair<std::string, std::string>> headers,
                                WebKitScriptMessageReply* reply, JSCContext* ctx) {
  const std::string label = w->label;
  // The reply may come from any thread; it is handed back on the GUI thread.
  auto finish = [this, reply, ctx, label](std::string cmd, Result<std::string> r) {
    // Success becomes {"ok":<result>}, with an empty result written as null, so "5" gives
    // {"ok":5}; an error becomes {"err":"<text>"}.
    std::string text = r ? "{\"ok\":" + (r->empty() ? std::string("null") : *r) + "}"
                         : "{\"err\":" + json_string(r.error()) + "}";
    trace(json({{"kind", "call"}, {"label", label}, {"cmd", cmd}, {"ok", r.has_value()},
                {"reply", text}}).dump());
    struct Job {
      JSCContext* ctx;
      WebKitScriptMessageReply* reply;
      std::string text;
    };
    // The JavaScript value is made and returned on the GUI thread, so the job is posted there; it
    // then drops the references taken in on_script_message.
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          std::unique_ptr<Job> j(static_cast<Job*>(p));
          JSCValue* v = jsc_value_new_string(j->ctx, j->text.c_str());
          webkit_script_message_reply_return_value(j->reply, v);
          g_object_unref(v);
          webkit_script_message_reply_unref(j->reply);
          g_object_unref(j->ctx);
          return G_SOURCE_REMOVE;
        },
        new Job{ctx, reply, std::move(text)});
  };

  const char* uri = webkit_web_view_get_uri(w->view);
  const std::string page = uri ? uri : "";
  // Parsing runs without exceptions; bad JSON, a non-object or a missing or non-string cmd is
  // rejected.
  json msg = json::parse(call_json, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    finish("", fail("Неверный вызов команды"));
    return;
  }
  const std::string cmd = msg["cmd"].get<std::string>();
  // args falls back to {} when it is absent or not an object.
  const json args = msg.contains("args") && msg["args"].is_object() ? msg["args"] : json::object();

  // plugin: commands are window facilities, checked against the window and its current page before
  // facility_command runs them.
  if (cmd.starts_with("plugin:")) {
    if (auto ok = context::check_facility_command(cmd, label, page); !ok) {
      finish(cmd, fail(ok.error()));
      return;
    }
    facility_command(w, cmd, args.dump(), [finish, cmd](Result<std::string> r) { finish(cmd, std::move(r)); });
    return;
  }
  // Other commands need a window and page allowed to call them; the page is the view's URI at the
  // moment of the call.
  if (!context::may_call_commands(label, page)) {
    finish(cmd, fail("Команда недоступна этой странице"));
    return;
  }
  if (!hooks_.on_command) {
    finish(cmd, fail("Команда " + cmd + " не найдена"));
    return;
  }
  PageCall pc;
  pc.window = label;
  pc.name = cmd;
  pc.args_json = args.dump();
  // has_body tells an empty body apart from no body.
  pc.has_body = body.has_value();
  if (body) pc.body = std::move(*body);
  pc.headers = std::move(headers);
  hooks_.on_command(std::move(pc), [finish, cmd](Result<std::string> r) { finish(cmd, std::move(r)); });
}

// Runs a plugin command on the GUI thread, where script messages arrive. The name has the form
// plugin:<facility>|<command>, and the facility starts after the seven characters of "plugin:", so
// "plugin:window|close" gives facility "window" and command "close". Names handled here answer
// directly; the rest go to run_facility_command, and a name nothing handles fails.
void GtkDesktopApp::facility_command(Window* w, const std::string& name, const std::string& args_json,
                                     CommandReply reply) {
  const json args = json::parse(args_json, nullptr, false);
  // ok answers with the JSON of a value, so nullptr gives null and true gives true.
  auto ok = [&](const json& v) { reply(v.dump()); };
  GtkWindow* win = GTK_WINDOW(w->window);
  const std::string cmd = name.substr(name.find('|') + 1);
  const std::string facility = name.substr(7, name.find('|') - 7);

  if (facility == "window") {
    if (cmd == "close") {
      gtk_window_close(win);
      return ok(nullptr);
    }
    if (cmd == "minimize") {
      gtk_window_iconify(win);
      return ok(nullptr);
    }
    if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
      return ok(nullptr);
    }
    if (cmd == "start_dragging") {
      GdkDisplay* display = gtk_widget_get_display(w->window);
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      int x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      // The move drag starts at the pointer's current screen position with the primary button, as
      // if pressed on a title bar.
      gtk_window_begin_move_drag(win, 1, x, y, gtk_get_current_event_time());
      return ok(nullptr);
    }
    if (cmd == "is_minimized") {
      GdkWindow* gw = gtk_widget_get_window(w->window);
      // A window that is not yet realised has no GdkWindow and counts as not minimised.
      return ok(gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED));
    }
    if (cmd == "is_maximized") return ok(static_cast<bool>(gtk_window_is_maximized(win)));
    if (cmd == "is_visible") return ok(static_cast<bool>(gtk_widget_get_visible(w->window)));
    if (cmd == "is_focused") return ok(static_cast<bool>(gtk_window_is_active(win)));
    if (cmd == "title") return ok(std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : ""));
    if (cmd == "scale_factor") return ok(gtk_widget_get_scale_factor(w->window));
  }
  if (facility == "clipboard-manager" && cmd == "read_text") {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // gtk_clipboard_wait_for_text waits for the owner's answer by running a nested main loop; no
    // text gives an empty string.
    gchar* text = gtk_clipboard_wait_for_text(cb);
    std::string s = text ? text : "";
    g_free(text);
    return ok(s);
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  // Facilities not handled above go to the context's table, with the window label and page URI; an
  // empty answer there means the command is unknown.
  if (auto r = context::run_facility_command(*this, w->label, uri ? uri : "", name, args))
    return reply(std::move(*r));
  reply(fail("Command " + name + " not implemented"));
}

// ----------------------------------------------------------------- events

void GtkDesktopApp::emit(std::string_view name, std::string_view payload_json, std::string_view window) {
  // Callable from any thread: the event is queued under events_mu_, and only the call that finds
  // the queue empty posts a drain. Three emits made before the GUI thread runs therefore give one
  // drain, which sends all three in order.
  bool first = false;
  {
    std::lock_guard lock(events_mu_);
    first = events_.empty();
    events_.push_back({std::string(name), std::string(payload_json), std::string(window)});
  }
  // The trace shows an empty payload as null.
  trace(json({{"kind", "emit"}, {"event", name}, {"window", window},
              {"payload", json::parse(payload_json.empty() ? "null" : payload_json, nullptr, false)}})
            .dump());
  // One drain per batch: events queued while a drain is pending ride along,
  // in the order they were emitted.
  if (first)
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          static_cast<GtkDesktopApp*>(p)->drain_events();
          return G_SOURCE_REMOVE;
        },
        this);
}

// The queue is swapped out under the lock, so emits made during dispatch start a new batch and
// post a new drain.
void GtkDesktopApp::drain_events() {
  std::deque<PendingEvent> batch;
  {
    std::lock_guard lock(events_mu_);
    batch.swap(events_);
  }
  // The page's one dispatcher takes the event's name and payload as
  // arguments: the payload never becomes script text.
  static constexpr char kBody[] =
      "if (window.__novraDispatch) window.__novraDispatch(e, p); return null;";
  for (const PendingEvent& ev : batch) {
    for (auto& [label, w] : windows_) {
      // An event goes to every own window when its target is empty, otherwise only to the window
      // with that label, and only while that window shows a page on the application origin.
      if (w->external || (!ev.window.empty() && ev.window != label)) continue;
      const char* uri = webkit_web_view_get_uri(w->view);
      if (!uri || !context::is_app_origin(uri)) continue;
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert(&dict, "e", "s", ev.name.c_str());
      // The payload arrives as the string p holding JSON text; an empty payload is sent as "null".
      g_variant_dict_insert(&dict, "p", "s", ev.payload.empty() ? "null" : ev.payload.c_str());
      // No callback is given, so a script error in the page is not reported back.
      webkit_web_view_call_async_javascript_function(w->view, kBody, -1, g_variant_dict_end(&dict),
                                                     nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }
}

// ----------------------------------------------------------------- services

Status GtkDesktopApp::write_clipboard(std::string_view text) {
  const std::string t(text);
  return on_gui<Status>([&]() -> Status {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, t.c_str(), static_cast<gint>(t.size()));
    // gtk_clipboard_store asks a clipboard manager to keep the text after this process ends.
    gtk_clipboard_store(cb);
    return {};
  });
}

Status GtkDesktopApp::open_external(std::string_view target) {
  // The system's opener, with the address as one argument and no shell in
  // between. "gio open" when present (it follows the desktop's defaults),
  // else xdg-open.
  const std::string t(target);
  if (t.empty()) return fail("Не удалось открыть: пустой адрес");
  gchar* gio = g_find_program_in_path("gio");
  // gio is run by its full path; xdg-open is looked up through PATH when it is spawned.
  std::vector<std::string> argv = gio ? std::vector<std::string>{gio, "open", t}
                                      : std::vector<std::string>{"xdg-open", t};
  g_free(gio);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  GError* err = nullptr;
  // The child is not waited for and its output goes to /dev/null, so only a failure to start it is
  // reported.
  if (!g_spawn_async(nullptr, cargv.data(), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                 G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &err)) {
    std::string text = "Не удалось открыть: " + std::string(err ? err->message : "");
    g_clear_error(&err);
    return fail(text);
  }
  trace(json({{"kind", "open"}, {"target", t}}).dump());
  return {};
}

// Checks that the path exists and can become a file URI before anything is opened.
Status GtkDesktopApp::reveal_path(std::string_view path) {
  const std::string p(path);
  if (p.empty()) return fail("Не удалось показать файл: путь не указан");
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return fail("Не удалось показать файл: файл не найден");
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  if (!uri) return fail("Не удалось показать файл: неверный путь");
  // The folder is the parent of the path, so /srv/a.txt gives /srv.
  const std::string folder = std::filesystem::path(p).parent_path().string();
  if (!session_bus_) {
    g_free(uri);
    return open_external(folder);
  }
  // The desktop's file manager selects the file; when none answers on the
  // bus, the folder opens instead.
  const gchar* uris[] = {uri, nullptr};
  struct Job {
    GtkDesktopApp* self;
    std::string folder;
  };
  // ShowItems takes the URI list and an empty startup id and times out after 5000 ms. Any error, a
  // timeout included, opens the folder instead; the Job carries the folder to the callback and is
  // freed there.
  g_dbus_connection_call(session_bus_, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         [](GObject* src, GAsyncResult* res, gpointer data) {
                           std::unique_ptr<Job> j(static_cast<Job*>(data));
                           GError* e = nullptr;
                           GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
                           if (r) {
                             g_variant_unref(r);
                             return;
                           }
                           g_clear_error(&e);
                           (void)j->self->open_external(j->folder);
                         },
                         new Job{this, folder});
  g_free(uri);
  // Success means only that the request was sent; its outcome is not reported.
  return {};
}

// Shows the notification on the GUI thread, where the notifier lives; run must already have
// created notifier_.
Status GtkDesktopApp::notify(const Notification& n) {
  const Notification copy = n;
  return on_gui<Status>([&]() -> Status {
    notifier_->show(copy);
    return {};
  });
}

void GtkDesktopApp::withdraw_notification(std::string_view tag) {
  const std::string t(tag);
  on_gui<bool>([&] {
    notifier_->withdraw(t);
    return true;
  });
}

// A new tray replaces any earlier one, which is destroyed on assignment. The item gets its own
// copy of the default icon and the session bus, which may be null, and start's status is the
// result.
Status GtkDesktopApp::create_tray(const TraySpec& spec) {
  return on_gui<Status>([&]() -> Status {
    const auto icon = context::default_window_icon_rgba();
    tray_ = std::make_unique<dbus::StatusNotifierItem>(
        session_bus_, spec, std::vector<unsigned char>(icon.begin(), icon.end()), context::kIconSize,
        [this](auto c, auto m) { log(c, m); });
    return tray_->start();
  });
}

// The accelerator is parsed on the calling thread and bound on the GUI thread. Global keys need an
// X11 display with keybinder support, and keybinder is initialised once, on first use.
Status GtkDesktopApp::register_hotkey(std::string_view accelerator, std::function<void()> on_press) {
  auto parsed = shell::parse_accelerator(accelerator);
  if (!parsed) return fail(parsed.error());
  const std::string keystring = parsed->to_gtk();
  return on_gui<Status>([&]() -> Status {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display) || !keybinder_supported())
      return fail("глобальные горячие клавиши не поддерживаются этим рабочим столом (нужен X11)");
    if (!keybinder_ready_) {
      keybinder_init();
      keybinder_ready_ = true;
    }
    // The Hotkey is kept in hotkeys_ only when binding succeeds, so keybinder's pointer stays
    // valid; on failure it is freed as the unique_ptr leaves scope.
    auto hk = std::make_unique<Hotkey>(Hotkey{this, keystring, std::move(on_press)});
    const gboolean bound = keybinder_bind(
        hk->keystring.c_str(),
        +[](const char*, void* p) {
          auto* h = static_cast<Hotkey*>(p);
          if (h->on_press) h->on_press();
        },
        hk.get());
    if (!bound) return fail("сочетание уже занято или не может быть перехвачено");
    hotkeys_.push_back(std::move(hk));
    return {};
  });
}

// Every keystring is unbound before the Hotkeys holding the callbacks are freed.
void GtkDesktopApp::unregister_hotkeys() {
  on_gui<bool>([&] {
    for (auto& hk : hotkeys_) keybinder_unbind_all(hk->keystring.c_str());
    hotkeys_.clear();
    return true;
  });
}

}  // namespace novra::platform::gtk
