// Application shell commands.
#include "commands/records.hpp"
#include "commands/registry.hpp"
#include "desktop/app_lock.hpp"
#include "desktop/setup.hpp"
#include "model/result_records.hpp"
#include "office/support.hpp"
#include "phone/api_server.hpp"
#include "shell/app_log.hpp"
#include "shell/config.hpp"
#include "shell/prefs.hpp"

namespace novra::commands {

// Builds the application shell rows of the command table: app lock, configuration, local
// preferences, notifications, the pill window, support requests and logging.
std::vector<Command> shell_commands() {
  using enum Mode;
  return {
      row("app_lock_disable", Sync, {"current"}, [](Text current) { return desktop::app_lock_disable(current); }),
      // The lock flag itself: created on first use from app_lock.json, then
      // only what the windows and the PIN checks store into it.
      row("app_lock_is_locked", Sync, {}, [] { return Json(desktop::app_lock_is_locked()); }),
      row("app_lock_mark", Sync, {"locked"}, [](bool locked) {
        // Marking cannot fail, so the row always answers success with no value.
        desktop::app_lock_mark(locked);
        return Status{};
      }),
      row("app_lock_set", Sync, {"pin", "current"},
          [](Text pin, OptText current) { return desktop::app_lock_set(pin, current); }),
      row("app_lock_status", Sync, {},
          [] { return Reply(JsonText{desktop::to_json_text(desktop::app_lock_status())}); }),
      row("app_lock_verify", Sync, {"pin"},
          [](Text pin) { return Reply(JsonText{desktop::to_json_text(desktop::app_lock_verify(pin))}); }),
      // The cloud voice address stays on this computer: the window gets it
      // blank, and set_config keeps the stored one when it comes back blank.
      row("get_config", Sync, {}, [] {
        // get_config returns a copy, so clearing the address changes only what this reply carries
        // and leaves the stored value alone.
        model::Config config = get_config();
        config.ttsBridgeUrl.clear();
        return config;
      }),
      row("local_prefs_read", Sync, {}, [] { return local_prefs_read(); }),
      row("local_prefs_write", Sync, {"prefs"}, [](Json prefs) { return local_prefs_write(prefs); }),
      row("notify_native", Sync, {"title", "body", "lockedTitle", "lockedBody"},
          [](App app, Text title, Text body, OptText locked_title, OptText locked_body) {
            // The notifier gives no result; the row always answers JSON null, whatever the
            // notification does.
            desktop::desktop_services(app).notifier().notify_native(title, body, locked_title, locked_body);
            return json_null();
          }),
      row("notify_progress", Sync, {"key", "title", "body", "finished", "lockedTitle", "lockedBody"},
          [](App app, Text key, Text title, Text body, bool finished, OptText locked_title,
             OptText locked_body) {
            // finished is passed through as the page sent it, together with the same optional
            // locked texts as notify_native.
            desktop::desktop_services(app).notifier().notify_progress(key, title, body, finished,
                                                                     locked_title, locked_body);
            return json_null();
          }),
      row("pill_hide", Sync, {}, [](App app) { return to_reply(desktop::desktop_services(app).pill().hide()); }),
      row("pill_hotkey_status", Sync, {},
          [](App app) {
            // The hotkey status record is serialized here into the reply's JSON text.
            return Reply(JsonText{model::serialize_hotkey_status(desktop::desktop_services(app).pill().hotkey_status())});
          }),
      row("pill_move_by", Sync, {"dx", "dy"},
          [](App app, double dx, double dy) {
            // dx and dy go to the pill window's move_by as given, and its result becomes the reply
            // through to_reply.
            return to_reply(desktop::desktop_services(app).pill().move_by(dx, dy));
          }),
      row("pill_resize", Sync, {"height"},
          [](App app, double height) { return to_reply(desktop::desktop_services(app).pill().resize(height)); }),
      row("send_support_request", Async, {"message"}, [](Text message) -> Reply {
        // Already the record's compact text.
        auto result = office::send_support_request(message, office::SupportReader::window);
        // The request is tagged with SupportReader::window; a failure passes its error through
        // unchanged.
        if (!result) return fail(result.error());
        return JsonText{std::move(*result)};
      }),
      // The phone API server follows the saved settings (started, stopped or
      // moved to the new port); a failed save leaves it alone.
      row("set_config", Sync, {"config"}, [](model::Config config) -> Status {
        // TRY_STATUS returns on a failed save, so api_server_apply_config runs only after the new
        // settings are stored.
        TRY_STATUS(set_config(std::move(config)));
        // Reapplied on every successful save, even when the phone settings did not change.
        phone::api_server_apply_config();
        return {};
      }),
      row("set_pill_hotkey", Sync, {"hotkey"},
          [](App app, Text hotkey) { return to_reply(desktop::desktop_services(app).pill().set_hotkey(hotkey)); }),
      row("ui_log", Sync, {"module", "msg"}, [](Text module, Text msg) {
        // Logging cannot fail here, so the row always answers success with no value.
        ui_log(module, msg);
        return Status{};
      }),
      row("yandex_oauth_open", Sync, {"url", "nonce"},
          [](App app, Text url, Text nonce) {
            // The URL and nonce go to the pill services' sign-in opener as given, and its result
            // becomes the reply through to_reply.
            return to_reply(desktop::desktop_services(app).yandex().open(url, nonce));
          }),
  };
}

}  // namespace novra::commands
