// The pages of the application's windows: serving them from memory on the
// application's scheme, keeping their windows on the application's own
// origin, the command channel, events into the pages, and files dropped on
// a window.
#include "gtk/gtk_app.hpp"

#include <libsoup/soup.h>
#include <malloc.h>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "context/access.hpp"
#include "context/config.hpp"
#include "context/facility.hpp"
#include "context/frontend_table.hpp"

namespace novra::gtk {

using nlohmann::json;

namespace {

// Wraps s as one quoted JSON string with escapes, so error text can be spliced into hand-built
// replies; for example, ab"c becomes "ab\"c".
std::string json_string(std::string_view s) { return json(std::string(s)).dump(); }

}  // namespace

// ----------------------------------------------------------------- pages

void GtkDesktopApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
  // Serves the application's pages from memory. A request is answered only when its full URI is on
  // the application's origin and the front-end table returns status 200; every other request
  // fails.
  auto* self = static_cast<GtkDesktopApp*>(p);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  context::FrontendResponse r;
  // A request with no path is served as "/".
  if (uri && context::is_app_origin(uri)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    r = context::serve_frontend_request(path ? path : "/");
  } else {
    r.status = 404;
  }
  // Every status other than 200, including the 404 set above, ends as G_IO_ERROR_NOT_FOUND. The
  // status and body of a non-200 answer never reach the page.
  if (r.status != 200) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The body is moved to the heap so the GBytes can point at it. The free function deletes that
  // string when the last reference to the bytes goes.
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer s) { delete static_cast<std::string*>(s); }, body);
  // The size is read before this method drops its own reference to the bytes; the stream holds
  // another one.
  const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  // A Content-Security-Policy header is sent only when the table gave one.
  if (!r.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", r.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  // Drops the references this method created; the request has already been finished.
  g_object_unref(resp);
  g_object_unref(stream);
  // Each served page is traced with its table key, its type and its policy.
  self->trace(json({{"kind", "serve"}, {"path", r.key}, {"type", r.content_type}, {"csp", r.csp}}).dump());
}

void GtkDesktopApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  // p is the Window this handler was connected with. Only a finished load counts.
  auto* w = static_cast<Window*>(p);
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  w->app->trace(json({{"kind", "loaded"}, {"label", w->label}, {"uri", uri ? uri : ""}}).dump());
  // loaded must be set before schedule_snapshot, which returns early on a window that has not
  // loaded.
  w->loaded = true;
  // A hidden window gets no automatic snapshot here.
  if (gtk_widget_get_visible(w->window)) w->app->schedule_snapshot(w);
  // Start-up leaves freed memory all through this process's heap (the
  // embedded pages unpacked, the first answers built); once the main page
  // has settled it goes back to the system in one sweep.
  if (w->label == kMainWindow && !w->app->heap_trimmed_) {
    // The flag lives on the app, so a reload of the main page, or a second finished load, never
    // schedules another trim.
    w->app->heap_trimmed_ = true;
    // The trim runs once, two seconds after the load. malloc_trim(0) returns free heap memory to
    // the system and keeps no extra padding.
    g_timeout_add_seconds(2, [](gpointer) -> gboolean {
      malloc_trim(0);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
}

void GtkDesktopApp::schedule_snapshot(Window* w) {
  // A window is pictured at most once automatically. This needs a snapshot folder, a window that
  // is not external, and a page that has loaded.
  if (snapshot_dir_.empty() || w->snapshot_taken || w->external || !w->loaded) return;
  // The flag is set before the timer starts, so a second load during the 700 ms wait schedules
  // nothing more.
  w->snapshot_taken = true;
  // Give the page a moment to run its scripts before the picture is taken.
  g_timeout_add(
      700,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Window*>(p);
        // The window's label is used as the name; the failure path checks this to allow a later
        // retry.
        w->app->write_snapshot(w, w->label);
        return G_SOURCE_REMOVE;
      },
      w);
}

void GtkDesktopApp::write_snapshot(Window* w, const std::string& name) {
  // Carries the window and file name across the asynchronous call. It is created with new, and the
  // callback's unique_ptr frees it on both the failure path and the success path.
  struct Job {
    Window* w;
    std::string name;
  };
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Job> job(static_cast<Job*>(p));
        Window* w = job->w;
        GError* err = nullptr;
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!s) {
          // Only the automatic snapshot, whose name equals the label, clears snapshot_taken so
          // that a later load can try again. Named snapshots leave the flag alone.
          if (job->name == w->label) w->snapshot_taken = false;
          w->app->trace(json({{"kind", "snapshot-failed"}, {"label", w->label}, {"name", job->name},
                              {"error", err ? err->message : ""}}).dump());
          g_clear_error(&err);
          return;
        }
        // With a folder of /tmp/s and a name of main, the picture goes to /tmp/s/main.png.
        const std::string path = w->app->snapshot_dir_ + "/" + job->name + ".png";
        cairo_surface_write_to_png(s, path.c_str());
        cairo_surface_destroy(s);
        w->app->trace(json({{"kind", "snapshot"}, {"label", w->label}, {"name", job->name}, {"path", path}}).dump());
      },
      new Job{w, name});
}

gboolean GtkDesktopApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer p) {
  // Returning FALSE leaves the decision to WebKit. Returning TRUE after ignore means the request
  // is refused.
  auto* w = static_cast<Window*>(p);
  // Responses always pass; only navigation and new-window requests are checked.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";

  // An external window opens no new windows. Its other navigations obey allow_navigation when one
  // is set, and otherwise take WebKit's default.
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
  // What is left is a new-window request (even one for the application's own origin) or a
  // navigation off that origin. It is refused in the view, handed to the system only when the
  // opener allows that URL, and traced in either case.
  webkit_policy_decision_ignore(decision);
  if (context::opener_url_allowed(uri)) (void)w->app->open_external(uri);
  w->app->trace(json({{"kind", "refused-navigation"}, {"label", w->label}, {"uri", uri}}).dump());
  return TRUE;
}
// ----------------------------------------------------------------- commands

gboolean GtkDesktopApp::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                          WebKitScriptMessageReply* reply, gpointer p) {
  // p is the Window whose page sent the message.
  auto* w = static_cast<Window*>(p);
  // A call is the JSON text {"cmd","args"}; raw bytes come over "ipc:"
  // instead, since the message channel turns typed arrays into plain objects.
  std::string call;
  // A value that is not a string leaves call empty, and it is passed on to handle_call as it is.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    call = s ? s : "";
    g_free(s);
  }
  // The reply and the context are each given a reference here. The GUI-thread job in handle_call
  // releases both once it has answered. Returning TRUE tells WebKit that the answer will come
  // later.
  webkit_script_message_reply_ref(reply);
  // The reply value is made in the message's own context: a JavaScript
  // context of our own in this process would start a second engine here.
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  w->app->handle_call(w, std::move(call), reply, ctx);
  return TRUE;
}

void GtkDesktopApp::handle_call(Window* w, std::string call_json, WebKitScriptMessageReply* reply,
                                JSCContext* ctx) {
  // The finish lambda keeps a copy of the label rather than the window.
  const std::string label = w->label;
  // The reply may come from any thread; it is handed back on the GUI thread.
  auto finish = [this, reply, ctx, label](std::string cmd, Result<std::string> r) {
    // The result is spliced in as raw JSON text, so a successful result must already be JSON. For
    // example, "42" gives {"ok":42}, "" gives {"ok":null}, and the error x gives {"err":"x"}.
    std::string text = r ? "{\"ok\":" + (r->empty() ? std::string("null") : *r) + "}"
                         : "{\"err\":" + json_string(r.error()) + "}";
    trace(json({{"kind", "call"}, {"label", label}, {"cmd", cmd}, {"ok", r.has_value()},
                {"reply", text}}).dump());
    struct Job {
      JSCContext* ctx;
      WebKitScriptMessageReply* reply;
      std::string text;
    };
    // Ownership of the Job passes to the GUI callback, whose unique_ptr frees it after the reply
    // is sent.
    post_to_gui(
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

  // A parse failure is answered with an empty command name.
  auto parsed = commands::parse_call_json(call_json);
  if (!parsed) {
    finish("", fail(parsed.error()));
    return;
  }
  const json& msg = *parsed;
  // The call must be an object whose cmd is a string.
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    finish("", fail("Неверный вызов команды"));
    return;
  }
  const std::string cmd = msg["cmd"].get<std::string>();
  // args defaults to {} when it is missing or is not an object; for example,
  // {"cmd":"a","args":[1]} is dispatched with "{}".
  const json args = msg.contains("args") && msg["args"].is_object() ? msg["args"] : json::object();
  // The message channel carries no raw body and no headers.
  dispatch_page_call(w, cmd, args.dump(), std::nullopt, {}, finish);
}

// One call of a page, whichever way it came: the access rules first, then
// the shell's own facilities or the command dispatcher.
void GtkDesktopApp::dispatch_page_call(Window* w, const std::string& cmd, const std::string& args_json,
                                       std::optional<std::string> body,
                                       std::vector<std::pair<std::string, std::string>> headers,
                                       std::function<void(std::string cmd, Result<std::string>)> finish) {
  const std::string label = w->label;
  // The page's current URI, or "" when the view has none, is what the access rules judge.
  const char* uri = webkit_web_view_get_uri(w->view);
  const std::string page = uri ? uri : "";
  // A command starting with "plugin:" is checked only by the facility rules, not by
  // may_call_commands.
  if (cmd.starts_with("plugin:")) {
    if (auto ok = context::check_facility_command(cmd, label, page); !ok) {
      finish(cmd, fail(ok.error()));
      return;
    }
    facility_command(w, cmd, args_json, [finish, cmd](Result<std::string> r) { finish(cmd, std::move(r)); });
    return;
  }
  // Every other command needs the page itself to be allowed to call commands.
  if (!context::may_call_commands(label, page)) {
    finish(cmd, fail("Команда недоступна этой странице"));
    return;
  }
  // Without a command hook, every such command is answered as not found.
  if (!hooks_.on_command) {
    finish(cmd, fail("Команда " + cmd + " не найдена"));
    return;
  }
  PageCall pc;
  pc.window = label;
  pc.name = cmd;
  pc.args_json = args_json;
  // has_body tells an absent body apart from an empty one; only the ipc scheme supplies one.
  pc.has_body = body.has_value();
  if (body) pc.body = std::move(*body);
  pc.headers = std::move(headers);
  hooks_.on_command(std::move(pc), [finish, cmd](Result<std::string> r) { finish(cmd, std::move(r)); });
}

namespace {

void finish_ipc_request(WebKitURISchemeRequest* request, int status, const std::string& body) {
  // Uses the same heap-string ownership as on_scheme_request. A null reason phrase is passed with
  // the status.
  auto* text = new std::string(body);
  GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                             [](gpointer s) { delete static_cast<std::string*>(s); }, text);
  const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, "application/json");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Only the application's own pages may read the answers.
  soup_message_headers_append(h, "Access-Control-Allow-Origin", std::string(context::kAppOrigin).c_str());
  soup_message_headers_append(h, "Access-Control-Allow-Methods", "POST");
  soup_message_headers_append(h, "Access-Control-Allow-Headers", "*");
  soup_message_headers_append(h, "Content-Type", "application/json");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

}  // namespace

void GtkDesktopApp::on_ipc_request(WebKitURISchemeRequest* request, gpointer p) {
  auto* self = static_cast<GtkDesktopApp*>(p);
  // An OPTIONS preflight gets 204 and the permissive headers before any window is looked up.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "OPTIONS") {
    finish_ipc_request(request, 204, "");
    return;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* w = nullptr;
  // Finds the window by matching its view with a linear scan; a view that belongs to no window
  // leaves w null.
  for (auto& [label, win] : self->windows_)
    if (win->view == view) w = win.get();
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The path is unescaped and its leading slash dropped, so /plugin%3Awindow%7Cclose becomes
  // plugin:window|close.
  gchar* unescaped = path ? g_uri_unescape_string(path, nullptr) : nullptr;
  std::string cmd = unescaped ? unescaped : "";
  g_free(unescaped);
  if (!cmd.empty() && cmd.front() == '/') cmd.erase(0, 1);
  // The request is refused with 403 for an unknown view, an external window, any method other than
  // POST, or an empty command.
  if (!w || w->external || !method || std::string_view(method) != "POST" || cmd.empty()) {
    finish_ipc_request(request, 403, R"({"err":"Команда недоступна этой странице"})");
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  bool raw = false;
  // All request headers are kept in order. A Content-Type that begins with
  // application/octet-stream marks the body as raw bytes.
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      headers.emplace_back(name, value);
      if (g_ascii_strcasecmp(name, "Content-Type") == 0 &&
          g_str_has_prefix(value, "application/octet-stream"))
        raw = true;
    }
  }
  std::string body;
  // Reads the whole body into memory before dispatching; the splice closes the output stream.
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    GOutputStream* out = g_memory_output_stream_new_resizable();
    g_output_stream_splice(out, in, GOutputStreamSpliceFlags(G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET), nullptr, nullptr);
    body.assign(static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(out))),
                g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(out)));
    g_object_unref(out);
    g_object_unref(in);
  }
  std::string args_json = "{}";
  std::optional<std::string> bytes;
  // A raw body goes on as bytes, and args stays "{}". Any other body that is not empty must parse
  // to a JSON object; an empty body keeps "{}".
  if (raw) {
    bytes = std::move(body);
  } else if (!body.empty()) {
    auto parsed = commands::parse_call_json(body);
    if (!parsed) {
      finish_ipc_request(request, 400, "{\"err\":" + json_string(parsed.error()) + "}");
      return;
    }
    if (!parsed->is_object()) {
      finish_ipc_request(request, 400, R"({"err":"Неверный вызов команды"})");
      return;
    }
    args_json = parsed->dump();
  }
  // The request is kept alive past this handler until the GUI job finishes it and releases it.
  g_object_ref(request);
  const std::string label = w->label;
  auto finish = [self, request, label](std::string name, Result<std::string> r) {
    // Uses the same envelope as the message channel. The HTTP status is 200 even for an error, so
    // only the body tells failure apart.
    std::string text = r ? "{\"ok\":" + (r->empty() ? std::string("null") : *r) + "}"
                         : "{\"err\":" + json_string(r.error()) + "}";
    self->trace(json({{"kind", "call"}, {"label", label}, {"cmd", name}, {"ok", r.has_value()},
                      {"reply", text}, {"via", "ipc-scheme"}}).dump());
    struct Job {
      WebKitURISchemeRequest* request;
      std::string text;
    };
    post_to_gui(
        [](gpointer p) -> gboolean {
          std::unique_ptr<Job> j(static_cast<Job*>(p));
          finish_ipc_request(j->request, 200, j->text);
          g_object_unref(j->request);
          return G_SOURCE_REMOVE;
        },
        new Job{request, std::move(text)});
  };
  self->dispatch_page_call(w, cmd, args_json, std::move(bytes), std::move(headers), finish);
}

void GtkDesktopApp::facility_command(Window* w, const std::string& name, const std::string& args_json,
                                     CommandReply reply) {
  // The arguments are parsed even for the window commands, which ignore them; the parsed value
  // goes to start_facility_command.
  auto parsed = commands::parse_call_json(args_json);
  if (!parsed) return reply(fail(parsed.error()));
  const json& args = *parsed;
  // ok sends the JSON text of v: nullptr gives null and true gives true.
  auto ok = [&](const json& v) { reply(v.dump()); };
  GtkWindow* win = GTK_WINDOW(w->window);
  // For plugin:window|close, facility is window (taken from index 7 up to the '|') and cmd is
  // close. Without a '|', cmd is the whole name and facility is everything after the first seven
  // characters.
  const std::string cmd = name.substr(name.find('|') + 1);
  const std::string facility = name.substr(7, name.find('|') - 7);

  // These window commands are answered here. A window command not listed falls through to
  // start_facility_command.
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
    // Starts a move-drag with button 1 from the pointer's current position on the default seat;
    // the position stays 0,0 when there is no pointer.
    if (cmd == "start_dragging") {
      GdkDisplay* display = gtk_widget_get_display(w->window);
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      int x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, gtk_get_current_event_time());
      return ok(nullptr);
    }
    if (cmd == "is_minimized") {
      GdkWindow* gw = gtk_widget_get_window(w->window);
      // A window that is not yet realized has no GdkWindow and answers false.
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
    // gtk_clipboard_wait_for_text runs a nested main loop until the text arrives, and returns null
    // when there is none, which gives "".
    gchar* text = gtk_clipboard_wait_for_text(cb);
    std::string s = text ? text : "";
    g_free(text);
    return ok(s);
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  // Every other facility command goes to the shared handler with the page's URI.
  context::start_facility_command(*this, w->label, uri ? uri : "", name, args, std::move(reply));
}
// ----------------------------------------------------------------- events

void GtkDesktopApp::emit(std::string_view name, std::string_view payload_json, std::string_view window) {
  // first is true only when the queue was empty before the push, so exactly one drain is posted
  // per batch.
  bool first = false;
  {
    std::lock_guard lock(events_mu_);
    first = events_.empty();
    events_.push_back({std::string(name), std::string(payload_json), std::string(window)});
  }
  // The trace shows the payload parsed: an empty payload shows as null, and text that will not
  // parse shows as discarded.
  trace(json({{"kind", "emit"}, {"event", name}, {"window", window},
              {"payload", commands::parse_call_json(payload_json.empty() ? "null" : payload_json)
                              .value_or(json(json::value_t::discarded))}})
            .dump());
  // One drain per batch: events queued while a drain is pending ride along,
  // in the order they were emitted.
  if (first)
    post_to_gui(
        [](gpointer p) -> gboolean {
          static_cast<GtkDesktopApp*>(p)->drain_events();
          return G_SOURCE_REMOVE;
        },
        this);
}

void GtkDesktopApp::drain_events() {
  std::deque<PendingEvent> batch;
  {
    std::lock_guard lock(events_mu_);
    // Swapping under the lock empties the queue, so events emitted during this drain start a new
    // batch with its own drain.
    batch.swap(events_);
  }
  // A streamed reply sends hundreds of pieces a second; each window gets
  // everything that piled up since the last turn of the loop in one call,
  // so a busy machine delivers them in a few calls instead of queueing one
  // script run per piece. The page's one dispatcher takes each event's name
  // and payload text as values: the payload never becomes script text.
  static constexpr char kBody[] =
      "const d = window.__novraDispatch;"
      "if (d) { const list = JSON.parse(b); for (let i = 0; i < list.length; i += 2) d(list[i], list[i + 1]); }"
      "return null;";
  for (auto& [label, w] : windows_) {
    // Only windows that are not external and whose current URI is on the application's origin
    // receive events.
    if (w->external) continue;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !context::is_app_origin(uri)) continue;
    json list = json::array();
    for (const PendingEvent& ev : batch) {
      // An event with a window label goes only to that window; an empty label goes to every
      // window.
      if (!ev.window.empty() && ev.window != label) continue;
      list.push_back(ev.name);
      // The list alternates name and payload text. For example, ("a","{\"x\":1}") and ("b","")
      // give ["a","{\"x\":1}","b","null"].
      list.push_back(ev.payload.empty() ? "null" : ev.payload);
    }
    if (list.empty()) continue;
    // Invalid UTF-8 is replaced rather than thrown.
    const std::string text = list.dump(-1, ' ', false, json::error_handler_t::replace);
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // The list text reaches the script only as its argument b.
    g_variant_dict_insert(&dict, "b", "s", text.c_str());
    // No callback is given: the page's result is neither awaited nor checked.
    webkit_web_view_call_async_javascript_function(w->view, kBody, -1, g_variant_dict_end(&dict), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
}
// Files dragged onto an application window reach its page as the events
// "window-drag-enter", "window-drag-over", "window-drag-drop" and
// "window-drag-leave" with {paths, position} (position in physical pixels
// of the page), instead of the web view's own drop handling: the page needs
// the files' paths, which a web drop never gives.
void GtkDesktopApp::connect_file_drops(Window* w) {
  // The view takes only text/uri-list, with the copy action and no default drop behaviour, so the
  // handlers below decide everything.
  GtkWidget* view = GTK_WIDGET(w->view);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(view, GtkDestDefaults(0), &uri_list, 1, GDK_ACTION_COPY);
  struct Drag {
    bool inside = false;
    bool dropping = false;
    int x = 0, y = 0;
  };
  // The per-view drag state belongs to the view's object data and is deleted along with the view.
  auto* drag = new Drag;
  g_object_set_data_full(G_OBJECT(view), "novra-drag", drag, [](gpointer p) { delete static_cast<Drag*>(p); });
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK((+[](GtkWidget* widget, GdkDragContext* ctx, int x, int y, guint time, gpointer p) -> gboolean {
                     auto* win = static_cast<Window*>(p);
                     auto* d = static_cast<Drag*>(g_object_get_data(G_OBJECT(widget), "novra-drag"));
                     // Logical coordinates are scaled to physical pixels; for example, x 100 at
                     // scale 2 is sent as 200.
                     const int s = gtk_widget_get_scale_factor(widget);
                     const json pos{{"x", x * s}, {"y", y * s}};
                     // Enter is emitted once, on the first motion, with empty paths because the
                     // files are known only after the drop.
                     if (!d->inside) {
                       d->inside = true;
                       win->app->emit("window-drag-enter", json{{"paths", json::array()}, {"position", pos}}.dump(), win->label);
                     }
                     // The last logical position is kept for the drop event.
                     d->x = x;
                     d->y = y;
                     win->app->emit("window-drag-over", json{{"position", pos}}.dump(), win->label);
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
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK((+[](GtkWidget* widget, GdkDragContext* ctx, int x, int y, guint time, gpointer) -> gboolean {
                     auto* d = static_cast<Drag*>(g_object_get_data(G_OBJECT(widget), "novra-drag"));
                     // dropping makes the leave that precedes the drop be ignored. The drop
                     // position is stored in logical units.
                     d->dropping = true;
                     d->x = x;
                     d->y = y;
                     // The URI list arrives later, in drag-data-received.
                     gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
                     return TRUE;
                   })),
                   w);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK((+[](GtkWidget* widget, GdkDragContext* ctx, int, int, GtkSelectionData* data, guint,
                                  guint time, gpointer p) {
                     auto* win = static_cast<Window*>(p);
                     auto* d = static_cast<Drag*>(g_object_get_data(G_OBJECT(widget), "novra-drag"));
                     // Stops the web view's own handling of the data.
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                     json paths = json::array();
                     // URIs that are not local files give no file name and are skipped.
                     if (gchar** uris = gtk_selection_data_get_uris(data)) {
                       for (gchar** u = uris; *u; ++u)
                         if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                           paths.push_back(path);
                           g_free(path);
                         }
                       g_strfreev(uris);
                     }
                     const int s = gtk_widget_get_scale_factor(widget);
                     // Data that arrives without a drop only resets the state and emits nothing.
                     const bool was_drop = d->dropping;
                     d->dropping = false;
                     d->inside = false;
                     if (was_drop && win->app->hooks_.files_dropped) {
                       // Only paths the user really dropped may be attached by path.
                       win->app->hooks_.files_dropped(paths.get<std::vector<std::string>>());
                     }
                     if (was_drop)
                       win->app->emit("window-drag-drop",
                                      json{{"paths", paths}, {"position", {{"x", d->x * s}, {"y", d->y * s}}}}.dump(),
                                      win->label);
                     // The drag succeeds only for a real drop that produced at least one path; the
                     // source is never asked to delete anything.
                     gtk_drag_finish(ctx, was_drop && !paths.empty(), FALSE, time);
                   })),
                   w);
}

}  // namespace novra::gtk
