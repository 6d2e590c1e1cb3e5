// The application's built-in configuration: values fixed when the program is
// built and never read from a file. The window shell reads them once at
// start-up; nothing here changes while the program runs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace novra::context {

inline constexpr std::string_view kIdentifier = "com.kel.novra-agents";
inline constexpr std::string_view kProductName = "NOVRA Raveve";
inline constexpr std::string_view kVersion = "0.5.90";
inline constexpr std::string_view kPackageName = "novra-agents";

// The one window the shell creates by itself. The pill window is made at run
// time by the shell layer, not from this record.
struct WindowRecord {
  std::string_view label;
  std::string_view url;    // key of the embedded page, without the leading "/"
  std::string_view title;
  int width, height;
  int min_width, min_height;
  std::array<std::uint8_t, 4> background_rgba;
  // Start switches of the web view runtime. Only meaningful to the runtime
  // they were written for; kept so the configuration stays complete.
  std::string_view additional_browser_args;
};

const WindowRecord& main_window();

// The content security policy every page is served with, before the page's
// own inline-script hashes are added to script-src.
std::string_view content_security_policy();

// Bundle icon files, in their configured order.
std::span<const std::string_view> bundle_icons();

// The default window icon: 32 x 32 pixels, 4 bytes RGBA each, rows from the
// top. Windows and the tray icon show it.
inline constexpr int kIconSize = 32;
std::span<const std::uint8_t> default_window_icon_rgba();

// The self-updater's settings as compact JSON: {"endpoints":[...],
// "pubkey":"...","windows":{"installMode":"passive"}}.
std::string_view updater_settings_json();

}  // namespace novra::context
