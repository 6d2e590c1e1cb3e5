// Desktop services of the GTK shell: clipboard, opener, revealing files,
// notifications, the tray icon and global hot keys.
#include "gtk/gtk_app.hpp"

#include <gdk/gdkx.h>
#include <keybinder.h>
// Xlib defines Status as a macro; this file means novra::Status.
#undef Status

#include <filesystem>

#include <nlohmann/json.hpp>

#include "context/config.hpp"
#include "desktop/pill_hotkey.hpp"
#include "shell/process.hpp"

namespace novra::gtk {

using nlohmann::json;

// ----------------------------------------------------------------- services

Status GtkDesktopApp::write_clipboard(std::string_view text) {
  // The view is copied into an owned string because gtk_clipboard_set_text needs a NUL-terminated
  // buffer and the lambda reads it by reference.
  const std::string t(text);
  return on_gui<Status>([&]() -> Status {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The byte count is passed explicitly rather than -1, so the string's own size decides how
    // much is copied.
    gtk_clipboard_set_text(cb, t.c_str(), static_cast<gint>(t.size()));
    // gtk_clipboard_store asks a running clipboard manager to keep the text after the application
    // quits.
    gtk_clipboard_store(cb);
    return {};
  });
}

Status GtkDesktopApp::open_external(std::string_view target) {
  // The system's opener, with the address as one argument and no shell in
  // between. "gio open" when present (it follows the desktop's defaults),
  // else xdg-open.
  const std::string t(target);
  // An empty target is refused before any program is searched for or spawned.
  if (t.empty()) return fail("Не удалось открыть: пустой адрес");
  // g_find_program_in_path gives a newly allocated full path or NULL; the path is copied into argv
  // and then freed at once.
  gchar* gio = g_find_program_in_path("gio");
  std::vector<std::string> argv = gio ? std::vector<std::string>{gio, "open", t}
                                      : std::vector<std::string>{"xdg-open", t};
  g_free(gio);
  // cargv points into the strings held by argv, so argv must stay alive until g_spawn_async
  // returns; the list is NULL-terminated as exec expects.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = process::child_environment();
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  GError* err = nullptr;
  // G_SPAWN_SEARCH_PATH lets the bare "xdg-open" be found by name. No child watch is added, so
  // success only means the opener started, not that the target opened.
  if (!g_spawn_async(nullptr, cargv.data(), cenv.data(),
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                 G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &err)) {
    // err is checked for null before use, so a missing message leaves only the prefix.
    std::string text = "Не удалось открыть: " + std::string(err ? err->message : "");
    g_clear_error(&err);
    return fail(text);
  }
  // The trace line is written only after a successful spawn.
  trace(json({{"kind", "open"}, {"target", t}}).dump());
  return {};
}

Status GtkDesktopApp::reveal_path(std::string_view path) {
  const std::string p(path);
  // Three refusals come first: an empty path, a path that does not exist (an error from exists
  // counts as missing), and a path GLib cannot turn into a file URI, such as a relative one.
  if (p.empty()) return fail("Не удалось показать файл: путь не указан");
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return fail("Не удалось показать файл: файл не найден");
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  if (!uri) return fail("Не удалось показать файл: неверный путь");
  // The parent folder is computed up front because both fallbacks open it; for example,
  // "/home/u/a.txt" gives "/home/u".
  const std::string folder = std::filesystem::path(p).parent_path().string();
  // With no session bus there is no file manager to ask, so the folder opens directly and no file
  // is selected.
  if (!session_bus_) {
    g_free(uri);
    return open_external(folder);
  }
  // The desktop's file manager selects the file; when none answers on the
  // bus, the folder opens instead.
  const gchar* uris[] = {uri, nullptr};
  // Job carries the app pointer and the fallback folder into the C callback. It is heap-allocated
  // here and owned by the callback.
  struct Job {
    GtkDesktopApp* self;
    std::string folder;
  };
  // ShowItems takes an array of URIs and an empty startup id, with a 5000 ms timeout.
  // g_variant_new copies the strings into the message.
  g_dbus_connection_call(session_bus_, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         [](GObject* src, GAsyncResult* res, gpointer data) {
                           // Wrapping the Job in a unique_ptr frees it on both the success and the
                           // failure path.
                           std::unique_ptr<Job> j(static_cast<Job*>(data));
                           GError* e = nullptr;
                           GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
                           if (r) {
                             g_variant_unref(r);
                             return;
                           }
                           // Any error, including a timeout or no file manager on the bus, falls
                           // back to opening the folder. That status is dropped because nobody
                           // awaits it.
                           g_clear_error(&e);
                           (void)j->self->open_external(j->folder);
                         },
                         new Job{this, folder});
  // uri can be freed now because the variant already holds its own copy.
  g_free(uri);
  // Success is reported once the call is sent; a later fallback failure is not returned to the
  // caller.
  return {};
}

Status GtkDesktopApp::notify(const Notification& n) {
  // The notification is copied so the GUI-thread lambda works on its own value.
  const Notification copy = n;
  return on_gui<Status>([&]() -> Status {
    notifier_->show(copy);
    return {};
  });
}

void GtkDesktopApp::withdraw_notification(std::string_view tag) {
  const std::string t(tag);
  // on_gui needs a return type, so a dummy bool is returned and then ignored.
  on_gui<bool>([&] {
    notifier_->withdraw(t);
    return true;
  });
}

Status GtkDesktopApp::create_tray(const TraySpec& plan) {
  return on_gui<Status>([&]() -> Status {
    const auto icon = context::default_window_icon_rgba();
    // Assigning to tray_ replaces, and so destroys, any tray item made earlier.
    tray_ = std::make_unique<dbus::StatusNotifierItem>(
        session_bus_, plan, std::vector<unsigned char>(icon.begin(), icon.end()), context::kIconSize,
        [this](auto c, auto m) { log(c, m); });
    tray_->on_change([this](bool shown) { trace(json({{"kind", "tray"}, {"shown", shown}}).dump()); });
    // The status of start becomes the result of create_tray.
    return tray_->start();
  });
}

Status GtkDesktopApp::register_hotkey(std::string_view accelerator, std::function<void()> on_press) {
  // The accelerator is parsed on the calling thread, and a parse error is returned without going
  // to the GUI thread.
  auto parsed = desktop::parse_accelerator(accelerator);
  if (!parsed) return fail(parsed.error());
  const std::string keystring = parsed->to_gtk();
  return on_gui<Status>([&]() -> Status {
    GdkDisplay* display = gdk_display_get_default();
    // keybinder grabs keys through X11 only, so other displays, or an unsupported keybinder, are
    // refused.
    if (!display || !GDK_IS_X11_DISPLAY(display) || !keybinder_supported())
      return fail("глобальные горячие клавиши не поддерживаются этим рабочим столом (нужен X11)");
    // keybinder_init runs once per application; the flag is only touched inside on_gui.
    if (!keybinder_ready_) {
      keybinder_init();
      keybinder_ready_ = true;
    }
    // Each Hotkey lives on the heap so that its address, passed to keybinder as user data, stays
    // valid while hotkeys_ grows.
    auto hk = std::make_unique<Hotkey>(Hotkey{this, keystring, std::move(on_press)});
    const gboolean bound = keybinder_bind(
        hk->keystring.c_str(),
        +[](const char*, void* p) {
          auto* h = static_cast<Hotkey*>(p);
          if (h->on_press) h->on_press();
        },
        hk.get());
    // On failure hk is destroyed on return and nothing is kept in hotkeys_.
    if (!bound) return fail("сочетание уже занято или не может быть перехвачено");
    hotkeys_.push_back(std::move(hk));
    return {};
  });
}

void GtkDesktopApp::unregister_hotkeys() {
  on_gui<bool>([&] {
    // Every keystring is unbound before the Hotkeys are freed, so no keybinder callback is left
    // pointing at freed memory.
    for (auto& hk : hotkeys_) keybinder_unbind_all(hk->keystring.c_str());
    hotkeys_.clear();
    return true;
  });
}
}  // namespace novra::gtk
