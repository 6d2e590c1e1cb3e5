// Application shell commands.
#include "commands/records.hpp"
#include "commands/registry.hpp"
#include "shell/app_log.hpp"
#include "shell/prefs.hpp"

namespace novra::commands {

std::vector<Command> shell_commands() {
  using enum Mode;
  return {
      row("app_lock_disable", Sync, {"current"}, [](Text) { return not_available(); }),
      row("app_lock_is_locked", Sync, {}, [] { return not_available(); }),
      row("app_lock_mark", Sync, {"locked"}, [](bool) { return not_available(); }),
      row("app_lock_set", Sync, {"pin", "current"}, [](Text, OptText) { return not_available(); }),
      row("app_lock_status", Sync, {}, [] { return not_available(); }),
      row("app_lock_verify", Sync, {"pin"}, [](Text) { return not_available(); }),
      row("get_config", Sync, {}, [] { return not_available(); }),
      row("local_prefs_read", Sync, {}, [] { return local_prefs_read(); }),
      row("local_prefs_write", Sync, {"prefs"}, [](Json prefs) { return local_prefs_write(prefs); }),
      row("notify_native", Sync, {"title", "body", "lockedTitle", "lockedBody"},
          [](App, Text, Text, OptText, OptText) { return not_available(); }),
      row("notify_progress", Sync, {"key", "title", "body", "finished", "lockedTitle", "lockedBody"},
          [](App, Text, Text, Text, bool, OptText, OptText) { return not_available(); }),
      row("pill_hide", Sync, {}, [](App) { return not_available(); }),
      row("pill_hotkey_status", Sync, {}, [](App) { return not_available(); }),
      row("pill_move_by", Sync, {"dx", "dy"}, [](App, double, double) { return not_available(); }),
      row("pill_resize", Sync, {"height"}, [](App, double) { return not_available(); }),
      row("send_support_request", Async, {"message"}, [](Text) { return not_available(); }),
      row("set_config", Sync, {"config"}, [](model::Config) { return not_available(); }),
      row("set_pill_hotkey", Sync, {"hotkey"}, [](App, Text) { return not_available(); }),
      row("ui_log", Sync, {"module", "msg"}, [](Text module, Text msg) {
        ui_log(module, msg);
        return Status{};
      }),
      row("yandex_oauth_open", Sync, {"url", "nonce"}, [](App, Text, Text) { return not_available(); }),
  };
}

}  // namespace novra::commands
