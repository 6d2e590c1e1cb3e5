/*
 * Decides which calls from a page the native side accepts. is_app_origin and may_call_commands
 * gate the application's own commands by window label and page origin. check_facility_command
 * splits a "plugin:<facility>|<command>" name and answers "not found" for a malformed name or an
 * unknown facility. It accepts the command only if the grant table lists it and the same window
 * and origin test passes. opener_url_allowed limits what the opener may open, and
 * granted_facility_command_count sums the grant table.
 */
#include "context/access.hpp"

#include <string>

namespace novra::context {

namespace {

// One facility and the command names granted within it, matched exactly against the part of the
// call name after the '|'.
struct FacilityGrants {
  std::string_view facility;
  std::initializer_list<std::string_view> commands;
};

// Every grant names both windows, the application's own origin and no
// web-view restriction, so one table of command names says it all.
const FacilityGrants kGranted[] = {
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
              "basename", "is_absolute"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"window",
     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
      "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
      "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible",
      "is_enabled", "title", "current_monitor", "primary_monitor", "monitor_from_point",
      "available_monitors", "cursor_position", "theme", "is_always_on_top", "activity_name",
      "scene_identifier", "internal_toggle_maximize", "close", "hide", "minimize",
      "start_dragging", "toggle_maximize", "set_badge_count"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"app", {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
             "remove_listener", "supports_multiple_windows"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"resources", {"close"}},
    {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
              "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
              "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
              "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
    {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
              "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
              "set_icon_with_as_template", "set_show_menu_on_left_click"}},
    {"clipboard-manager", {"read_text", "write_text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"process", {"restart"}},
};

// Facilities the shell knows but grants only in part (or not at all): a
// call into them that no grant covers is refused rather than unknown.
constexpr std::string_view kKnownFacilities[] = {
    "path", "event", "window", "webview", "app", "image", "resources", "menu", "tray",
    "clipboard-manager", "opener", "updater", "process", "global-shortcut"};

// Prefix test that also works on short input: substr from position 0 clamps to the string's
// length, so "plu" tested against "plugin:" compares "plu" and simply fails.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool is_app_origin(std::string_view url) {
  if (!starts_with(url, kAppOrigin)) return false;
  const std::string_view rest = url.substr(kAppOrigin.size());
  // "novra-app://localhost.evil/" or "novra-app://localhost@x/" is not ours.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool may_call_commands(std::string_view window_label, std::string_view page_url) {
  // Both conditions are needed: a "main" window navigated to an outside page fails the origin
  // test, and any other label fails whatever page it shows.
  return (window_label == "main" || window_label == "pill") && is_app_origin(page_url);
}

Status check_facility_command(std::string_view command, std::string_view window_label,
                              std::string_view page_url) {
  const auto not_allowed = [&] {
    return fail("Command " + std::string(command) + " not allowed by ACL");
  };
  constexpr std::string_view kPrefix = "plugin:";
  const auto bar = command.find('|');
  if (!starts_with(command, kPrefix) || bar == std::string_view::npos)
    return fail("Command " + std::string(command) + " not found");
  // The prefix holds no '|', so bar is at least the prefix length; the name keeps everything after
  // the first '|', any further bars included.
  const std::string_view facility = command.substr(kPrefix.size(), bar - kPrefix.size());
  const std::string_view name = command.substr(bar + 1);

  bool known = false;
  for (std::string_view f : kKnownFacilities) known = known || f == facility;
  if (!known) return fail("Command " + std::string(command) + " not found");

  // Linear scan of the grant table; the window and page test runs only once a grant matches.
  for (const FacilityGrants& g : kGranted) {
    if (g.facility != facility) continue;
    for (std::string_view c : g.commands) {
      if (c != name) continue;
      if (!may_call_commands(window_label, page_url)) return not_allowed();
      return {};
    }
  }
  return not_allowed();
}

bool opener_url_allowed(std::string_view url) {
  for (std::string_view p : {"mailto:", "tel:", "http://", "https://"})
    if (starts_with(url, p)) return true;
  return false;
}

// Each name is counted once per facility that lists it, so a name granted under two facilities,
// such as "close" under window and resources, counts twice.
int granted_facility_command_count() {
  int n = 0;
  for (const FacilityGrants& g : kGranted) n += static_cast<int>(g.commands.size());
  return n;
}

}  // namespace novra::context
