// Application shell commands.
#include "commands/records.hpp"
#include "commands/registry.hpp"
#include "shell/app_log.hpp"
#include "shell/prefs.hpp"
#include "shell/setup.hpp"
#include "shell/support.hpp"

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
          [](App app, Text title, Text body, OptText locked_title, OptText locked_body) {
            shell::desktop_services(app).notifier().notify_native(title, body, locked_title, locked_body);
            return json_null();
          }),
      row("notify_progress", Sync, {"key", "title", "body", "finished", "lockedTitle", "lockedBody"},
          [](App app, Text key, Text title, Text body, bool finished, OptText locked_title,
             OptText locked_body) {
            shell::desktop_services(app).notifier().notify_progress(key, title, body, finished,
                                                                     locked_title, locked_body);
            return json_null();
          }),
      row("pill_hide", Sync, {}, [](App app) { return to_reply(shell::desktop_services(app).pill().hide()); }),
      row("pill_hotkey_status", Sync, {},
          [](App app) { return Reply(JsonText{shell::to_json_text(shell::desktop_services(app).pill().hotkey_status())}); }),
      row("pill_move_by", Sync, {"dx", "dy"},
          [](App app, double dx, double dy) { return to_reply(shell::desktop_services(app).pill().move_by(dx, dy)); }),
      row("pill_resize", Sync, {"height"},
          [](App app, double height) { return to_reply(shell::desktop_services(app).pill().resize(height)); }),
      row("send_support_request", Async, {"message"}, [](Text message) -> Reply {
        auto result = send_support_request(message);  // already the record's compact text
        if (!result) return fail(result.error());
        return JsonText{std::move(*result)};
      }),
      row("set_config", Sync, {"config"}, [](model::Config) { return not_available(); }),
      row("set_pill_hotkey", Sync, {"hotkey"},
          [](App app, Text hotkey) { return to_reply(shell::desktop_services(app).pill().set_hotkey(hotkey)); }),
      row("ui_log", Sync, {"module", "msg"}, [](Text module, Text msg) {
        ui_log(module, msg);
        return Status{};
      }),
      row("yandex_oauth_open", Sync, {"url", "nonce"},
          [](App app, Text url, Text nonce) { return to_reply(shell::desktop_services(app).yandex().open(url, nonce)); }),
  };
}

}  // namespace novra::commands
