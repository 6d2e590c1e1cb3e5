// The pill: a small always-on-top window with the voice page, toggled by a
// system-wide hot key. This is the native half: the window's settings and
// placement, the hot key with its fallbacks, the status the settings dialog
// shows, and the commands the pill page calls. Window work goes through the
// platform shell, so everything here runs (and is tested) without a display.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/result_records.hpp"
#include "platform/shell.hpp"
#include "result.hpp"

namespace novra::desktop {

inline constexpr double kPillWidth = 460;
inline constexpr double kPillMinHeight = 72;
inline constexpr double kPillMaxHeight = 520;
inline constexpr double kPillBottomMargin = 120;
inline constexpr const char* kPillFallbackHotkeys[] = {
    "CmdOrCtrl+Shift+Space", "Alt+Space", "CmdOrCtrl+Shift+M", "CmdOrCtrl+Alt+Space"};

// The outcome of the last hot-key registration, as `pill_hotkey_status`
// answers it.
using HotkeyStatus = model::HotkeyStatus;

// What the pill needs of the rest of the application; the start-up wiring
// fills these from config.json, the PIN lock and the log.
struct PillEnv {
  std::function<std::optional<std::pair<double, double>>()> saved_position;  // pillPos
  std::function<Status(double x, double y)> save_position;
  std::function<Status(const std::string& hotkey)> save_hotkey;               // pillHotkey
  std::function<bool()> locked;                                                // the PIN lock
  std::function<void(std::string_view category, std::string_view message)> log;
};

// The window settings of "pill".
platform::WindowSpec pill_window_spec();

// Keeps (x, y), logical pixels, inside a monitor's work area: the monitor
// holding the point, else the one the window is on, else the primary one.
std::pair<double, double> clamp_pill_position(const std::vector<platform::MonitorInfo>& monitors,
                                              const std::optional<platform::WindowGeometry>& window,
                                              double x, double y);

// The default place, in physical pixels: centred on the primary monitor's
// full width, 120 logical pixels above its bottom edge.
std::pair<int, int> default_pill_position(const platform::MonitorInfo& primary,
                                          const std::optional<platform::WindowGeometry>& window);

class Pill {
 public:
  Pill(platform::Shell& shell, PillEnv env);

  Status create_window();
  void place();
  void toggle();

  Status register_hotkey(const std::string& hotkey);
  void register_hotkey_with_fallbacks(const std::string& configured);

  // Commands of the pill page and the settings dialog.
  Status resize(double height);
  Status move_by(double dx, double dy);
  Status hide();
  HotkeyStatus hotkey_status() const;
  Status set_hotkey(std::string_view hotkey);

 private:
  void store_status(const std::string& hotkey, bool registered, const std::string& error);
  void log(std::string_view message) const;

  platform::Shell& shell_;
  PillEnv env_;
  mutable std::mutex mu_;
  HotkeyStatus status_;
};

}  // namespace novra::desktop
