// The test probe of the real window (only in builds with test hooks, and
// only when NOVRA_SHELL_PROBE=stdin): tests that drive the window with real
// input read what the page shows and keep pictures of it. One JSON object a
// line on standard input:
//   {"id": ID, "window": LABEL, "js": BODY}      runs BODY as the body of an
//        async function in the page; its value (awaited) goes to the trace
//        as {"kind":"probe","id","value"} or {"kind":"probe","id","error"}
//   {"id": ID, "window": LABEL, "snapshot": NAME} writes the visible part of
//        the window to <snapshot dir>/<NAME>.png, traced as
//        {"kind":"snapshot","label","name","path"} or a probe error
//   {"id": ID, "window": LABEL, "screen": NAME}  writes what the display
//        server holds in the window's area, the picture a person sees, to
//        <snapshot dir>/<NAME>.png, traced as
//        {"kind":"screen","id","label","name","path","width","height"} or a
//        probe error. Unlike "snapshot" (which asks the engine to draw the
//        page once more) it shows what the window really painted.
// Without the variable, standard input is never read.
#include "gtk/gtk_app.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "model/json_reader.hpp"

namespace novra::gtk {

using nlohmann::json;

#ifdef NOVRA_TEST_HOOKS

namespace {

struct ProbeJob {
  GtkDesktopApp* app;
  std::string id;
};

}  // namespace

void GtkDesktopApp::start_probe() {
  const char* mode = std::getenv("NOVRA_SHELL_PROBE");
  if (!mode || std::string_view(mode) != "stdin") return;
  g_unix_set_fd_nonblocking(STDIN_FILENO, TRUE, nullptr);
  g_unix_fd_add(STDIN_FILENO, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                [](gint fd, GIOCondition, gpointer p) -> gboolean {
                  auto* self = static_cast<GtkDesktopApp*>(p);
                  char buf[4096];
                  for (;;) {
                    const ssize_t n = read(fd, buf, sizeof buf);
                    if (n > 0) {
                      self->probe_input_.append(buf, static_cast<size_t>(n));
                      continue;
                    }
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                    return G_SOURCE_REMOVE;  // the test closed its end
                  }
                  for (size_t nl; (nl = self->probe_input_.find('\n')) != std::string::npos;) {
                    std::string line = self->probe_input_.substr(0, nl);
                    self->probe_input_.erase(0, nl + 1);
                    self->probe_line(line);
                  }
                  return G_SOURCE_CONTINUE;
                },
                this);
}

void GtkDesktopApp::probe_line(const std::string& line) {
  if (line.empty()) return;
  const json msg = model::parse_json_or_discarded(line);
  if (!msg.is_object()) return;
  // A member of another type than a string is read as its JSON text (a
  // number id is echoed as its digits) rather than ending the program.
  auto text_of = [&](const char* key, std::string fallback) {
    auto it = msg.find(key);
    return it == msg.end() ? fallback : it->is_string() ? it->get<std::string>() : it->dump();
  };
  const std::string id = text_of("id", "");
  auto fail_probe = [&](const std::string& why) {
    trace(json({{"kind", "probe"}, {"id", id}, {"error", why}}).dump());
  };
  Window* w = find(text_of("window", std::string(kMainWindow)));
  if (!w) return fail_probe("no such window");
  if (msg.contains("snapshot")) {
    const std::string name = text_of("snapshot", "");
    if (snapshot_dir_.empty() || name.empty() || name.find('/') != std::string::npos)
      return fail_probe("no snapshot folder or name");
    write_snapshot(w, name);
    return;
  }
  if (msg.contains("screen")) {
    const std::string name = text_of("screen", "");
    if (snapshot_dir_.empty() || name.empty() || name.find('/') != std::string::npos)
      return fail_probe("no snapshot folder or name");
    GdkWindow* gw = gtk_widget_get_window(w->window);
    if (!gw || !gtk_widget_get_visible(w->window)) return fail_probe("the window is not shown");
    const int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(gw, 0, 0, width, height);
    if (!picture) return fail_probe("the display gave no picture of the window");
    const std::string path = snapshot_dir_ + "/" + name + ".png";
    GError* err = nullptr;
    const bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", &err, nullptr);
    g_object_unref(picture);
    if (!saved) {
      const std::string why = err ? err->message : "no reason given";
      g_clear_error(&err);
      return fail_probe("the picture was not written: " + why);
    }
    trace(json({{"kind", "screen"}, {"id", id}, {"label", w->label}, {"name", name}, {"path", path},
                {"width", width}, {"height", height}}).dump());
    return;
  }
  const std::string body = text_of("js", "");
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<ProbeJob> job(static_cast<ProbeJob*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        json out{{"kind", "probe"}, {"id", job->id}};
        if (!v) {
          out["error"] = err ? err->message : "no value";
          g_clear_error(&err);
        } else {
          char* text = jsc_value_to_json(v, 0);
          out["value"] = text ? model::parse_json_or_discarded(text) : json(nullptr);
          g_free(text);
          g_object_unref(v);
        }
        job->app->trace(out.dump());
      },
      new ProbeJob{this, id});
}

void GtkDesktopApp::add_probe_scripts(WebKitUserContentManager* ucm) {
  // A profile whose welcome dialog and release note were seen already, for
  // tests that drive the window without them in the way. The note's id is
  // the front end's current one.
  if (const char* seen_env = std::getenv("NOVRA_TEST_SEEN_FIRST_RUN"); seen_env && std::string_view(seen_env) == "1") {
    static const char kSeen[] = R"(
      try {
        if (localStorage.getItem("novra.intro.seen.v1:local") === null) localStorage.setItem("novra.intro.seen.v1:local", "1");
        if (localStorage.getItem("novra.whatsnew.seen.v1") === null) localStorage.setItem("novra.whatsnew.seen.v1", '["vhod-po-ssylke-0590"]');
      } catch (e) {})";
    WebKitUserScript* seen = webkit_user_script_new(kSeen, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, seen);
    webkit_user_script_unref(seen);
  }
  const char* mode = std::getenv("NOVRA_SHELL_PROBE");
  if (!mode || std::string_view(mode) != "stdin") return;
  // Before any of the page's own code: what it throws and rejects without
  // handling, as text, in window.__novraPageErrors.
  static const char kCollector[] = R"(
    window.__novraPageErrors = [];
    window.addEventListener("error", (e) => window.__novraPageErrors.push(
      String(e.error?.stack || e.message || e) + " @ " + (e.filename || "") + ":" + (e.lineno || 0)));
    window.addEventListener("unhandledrejection", (e) => window.__novraPageErrors.push(
      "unhandled rejection: " + String(e.reason?.stack || e.reason)));)";
  WebKitUserScript* script =
      webkit_user_script_new(kCollector, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

#else

void GtkDesktopApp::start_probe() {}
void GtkDesktopApp::probe_line(const std::string&) {}
void GtkDesktopApp::add_probe_scripts(WebKitUserContentManager*) {}

#endif

}  // namespace novra::gtk
