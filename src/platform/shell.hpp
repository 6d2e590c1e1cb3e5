// The desktop-shell layer as the core sees it: windows, events, tray, hot
// keys, notifications, clipboard, opener and process control behind one small
// interface. The GTK implementation is the desktop application's own, on top
// (gtk/); the headless one (tests, the command harness, the command-line
// modes) lives in platform/headless/.
//
// Rules every implementation keeps, because the core relies on them:
// - Every method may be called from any thread. Window work is marshalled to
//   the GUI thread by the implementation; a caller never needs to be on it.
// - The GUI thread never waits for a command or a core thread, so a method
//   that waits for the GUI thread cannot deadlock.
// - Events emitted by one thread reach each window in the order they were
//   emitted (a turn's "chat-delta" events stay in order).
// - A method the implementation does not offer keeps its default here: it
//   fails with a clear Russian text, or does nothing where nothing is asked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace novra::platform {

// Window labels of the application.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPillWindow = "pill";
// The window argument of `Shell::emit` that sends an event to every window.
inline constexpr std::string_view kEveryWindow = "";

// One desktop notification.
struct Notification {
  std::string title;
  std::string body;
  // Notifications with the same non-empty tag replace one another (progress
  // of one agent's turn); an empty tag always shows a new one.
  std::string tag;
  bool silent = false;
};

// A window made at run time (the pill, the Yandex sign-in window). Sizes are
// logical pixels.
struct WindowSpec {
  std::string label;
  // An embedded page ("pill.html"), or with `external` an absolute address.
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool visible = true;
  // An outside page: its own web context and storage, no command channel,
  // no access to the application's pages.
  bool external = false;
  // Main-frame navigations of an external window: true lets the address
  // load. Called on the GUI thread; may be empty (everything loads).
  std::function<bool(std::string_view url)> allow_navigation;
  // Runs once on the GUI thread after the window is gone.
  std::function<void()> on_destroyed;
};

// A rectangle in physical pixels of the desktop.
struct PixelRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct MonitorInfo {
  PixelRect bounds;     // the whole monitor
  PixelRect work_area;  // without panels and docks
  double scale = 1.0;
  bool primary = false;
};

struct WindowGeometry {
  double x = 0, y = 0;           // outer position, physical pixels
  double width = 0, height = 0;  // inner size, physical pixels
  double scale = 1.0;
};

// The notification-area icon: an id, a tooltip and a menu of plain items.
struct TraySpec {
  struct Item {
    std::string id;
    std::string text;
  };
  std::string id;
  std::string tooltip;
  std::vector<Item> items;
  // Both run on the GUI thread.
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void()> on_activate;  // left click, on release
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends the event `name` to the window labelled `window`, or to every open
  // window when `window` is kEveryWindow. `payload_json` is the payload as
  // compact JSON text, handed to the page unchanged (records keep their key
  // order). A window that does not exist (or has closed) gets nothing;
  // emitting never fails.
  virtual void emit(std::string_view name, std::string_view payload_json,
                    std::string_view window = kEveryWindow) = 0;

  // Whether a window with this label exists now (shown or hidden).
  virtual bool window_exists(std::string_view label) {
    (void)label;
    return false;
  }

  // Brings a window forward: leaves the minimised state, shows it, gives it
  // the keyboard focus. A missing window is no error (nothing happens).
  virtual Status show_window(std::string_view label) {
    (void)label;
    return {};
  }

  // Hides a window without closing it. A missing window is no error.
  virtual Status hide_window(std::string_view label) {
    (void)label;
    return {};
  }

  // Puts text on the system clipboard.
  virtual Status write_clipboard(std::string_view text) {
    (void)text;
    return fail("Буфер обмена недоступен в этом режиме работы приложения.");
  }

  // Opens an address (http, https, mailto, tel) or a file with the system's
  // default handler. The caller has already checked what it hands over.
  virtual Status open_external(std::string_view target) {
    (void)target;
    return fail("Открытие ссылок недоступно в этом режиме работы приложения.");
  }

  // Shows a file selected in the desktop's file manager.
  virtual Status reveal_path(std::string_view path) {
    (void)path;
    return fail("Показ файла недоступен в этом режиме работы приложения.");
  }

  // Shows a desktop notification.
  virtual Status notify(const Notification& notification) {
    (void)notification;
    return fail("Уведомления недоступны в этом режиме работы приложения.");
  }

  // Removes the notification shown under `tag`, if any.
  virtual void withdraw_notification(std::string_view tag) { (void)tag; }

  // Registers a system-wide hot key written as an accelerator text such as
  // "CmdOrCtrl+Shift+Space"; `on_press` runs on the GUI thread. Replaces
  // nothing: callers unregister first when they swap keys.
  virtual Status register_hotkey(std::string_view accelerator,
                                 std::function<void()> on_press) {
    (void)accelerator;
    (void)on_press;
    return fail("Глобальные горячие клавиши недоступны в этом режиме работы приложения.");
  }

  // Drops every hot key registered through this shell.
  virtual void unregister_hotkeys() {}

  // Asks the event loop to end; the process then exits with `code`.
  virtual void request_exit(int code) { (void)code; }

  // Ends the event loop and starts the program again once the exit hooks
  // have run.
  virtual void request_restart() {}

  // ---- windows made at run time ----
  // Creates a window; an existing window of the same label is an error.
  virtual Status create_window(const WindowSpec& plan) {
    (void)plan;
    return fail("Окна недоступны в этом режиме работы приложения.");
  }

  // Destroys a window (its on_destroyed runs); a missing window is no error.
  virtual Status destroy_window(std::string_view label) {
    (void)label;
    return {};
  }

  virtual Result<WindowGeometry> window_geometry(std::string_view label) {
    (void)label;
    return fail("Окна недоступны в этом режиме работы приложения.");
  }

  // Moves a window's outer top-left corner to (x, y), in logical pixels when
  // `logical`, else in physical pixels.
  virtual Status set_window_position(std::string_view label, double x, double y, bool logical) {
    (void)label, (void)x, (void)y, (void)logical;
    return fail("Окна недоступны в этом режиме работы приложения.");
  }

  // Sets a window's inner size in logical pixels.
  virtual Status set_window_size(std::string_view label, double width, double height) {
    (void)label, (void)width, (void)height;
    return fail("Окна недоступны в этом режиме работы приложения.");
  }

  virtual Status center_window(std::string_view label) {
    (void)label;
    return fail("Окна недоступны в этом режиме работы приложения.");
  }

  // Builds the tray icon. No tray host on the desktop is not an error: the
  // icon appears when a host starts.
  virtual Status create_tray(const TraySpec& plan) {
    (void)plan;
    return fail("Значок в трее недоступен в этом режиме работы приложения.");
  }

  // Makes closing the window only hide it while a tray icon is shown that
  // can bring it back. Where the desktop shows no tray (no host for the
  // icon, now or since it went away), closing it ends the application
  // exactly as request_exit(0) does, so the program never keeps running
  // with no way back to it; once a tray host appears, closing hides again.
  virtual void hide_on_close(std::string_view label) { (void)label; }

  // The monitors of the desktop (none without a display).
  virtual Result<std::vector<MonitorInfo>> monitors() { return std::vector<MonitorInfo>{}; }
};

}  // namespace novra::platform
