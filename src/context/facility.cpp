/*
 * Carries out facility commands that pass the access check. run_facility_command answers the few
 * it handles through the platform shell, returning JSON text (often "null"), an error, or no value
 * when a granted command has no handler here. start_facility_command answers through a callback.
 * It sends updater commands to the callback stored by set_updater_command and runs them on a
 * detached thread. Every other command runs at once through run_facility_command, and a missing
 * handler becomes a "not implemented" error. The updater callback must be stored before the first
 * updater call, or that call fails.
 */
#include "context/facility.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "context/access.hpp"
#include "context/config.hpp"
#include "model/plain_values.hpp"

namespace novra::context {

using nlohmann::json;

namespace {
UpdaterCommand& updater_command() {
  // A function-local static, so it exists from its first use and stays empty until
  // set_updater_command stores a callback.
  static UpdaterCommand command;
  return command;
}
}  // namespace

void set_updater_command(UpdaterCommand command) { updater_command() = std::move(command); }

std::optional<Result<std::string>> run_facility_command(platform::Shell& shell,
                                                        std::string_view window_label,
                                                        std::string_view page_url,
                                                        std::string_view name,
                                                        const json& args) {
  // The check runs here too, so a direct call is gated as well; once it passes, the name is known
  // to start with "plugin:" and to contain a '|'.
  if (auto ok = check_facility_command(name, window_label, page_url); !ok) return fail(ok.error());
  const auto bar = name.find('|');
  // 7 is the length of "plugin:", so "plugin:opener|open_url" gives facility "opener" and cmd
  // "open_url".
  const std::string_view facility = name.substr(7, bar - 7);
  const std::string_view cmd = name.substr(bar + 1);
  auto text = [&](const char* key) { return model::text_member(args, key); };
  // Maps a shell status to the reply: a failure passes its error through, and success answers the
  // JSON text null.
  auto done = [](const Status& st) -> Result<std::string> {
    if (!st) return fail(st.error());
    return std::string("null");
  };

  if (facility == "event") {
    if (cmd == "emit" || cmd == "emit_to") {
      const std::string event = text("event");
      if (event.empty()) return fail("Не указано имя события");
      // A missing payload, or arguments that are not an object, emit JSON null; the payload
      // travels on as its serialized text.
      const json payload = args.is_object() && args.contains("payload") ? args["payload"] : json(nullptr);
      // Only emit_to passes a target; plain emit passes an empty string.
      shell.emit(event, payload.dump(), cmd == "emit_to" ? text("target") : std::string());
      return std::string("null");
    }
    return std::string("null");  // listen/unlisten: the page keeps its own handlers
  }
  // Only three of the granted app commands answer here, each as a JSON string; the others fall
  // through to the no-handler result.
  if (facility == "app") {
    if (cmd == "version") return json(std::string(kVersion)).dump();
    if (cmd == "name") return json(std::string(kProductName)).dump();
    if (cmd == "identifier") return json(std::string(kIdentifier)).dump();
  }
  if (facility == "window") {
    if (cmd == "hide") return done(shell.hide_window(window_label));
    if (cmd == "set_badge_count") return std::string("null");  // no badge on this desktop
  }
  if (facility == "clipboard-manager" && cmd == "write_text") return done(shell.write_clipboard(text("text")));
  if (facility == "opener") {
    if (cmd == "open_url") {
      const std::string url = text("url");
      // The refusal message carries the rejected URL back to the page.
      if (!opener_url_allowed(url)) return fail("Адрес не разрешён для открытия: " + url);
      return done(shell.open_external(url));
    }
    if (cmd == "reveal_item_in_dir") {
      // An empty "path" falls back to the first entry of a "paths" array when that entry is a
      // string.
      std::string path = text("path");
      if (path.empty() && args.is_object() && args.contains("paths") && args["paths"].is_array() &&
          !args["paths"].empty() && args["paths"][0].is_string())
        path = args["paths"][0].get<std::string>();
      return done(shell.reveal_path(path));
    }
  }
  if (facility == "process" && cmd == "restart") {
    shell.request_restart();
    return std::string("null");
  }
  // Reached by every granted command without a case above, such as window close or any menu call.
  return std::nullopt;
}

void start_facility_command(platform::Shell& shell, std::string_view window_label, std::string_view page_url,
                            std::string_view name, const json& args,
                            std::function<void(Result<std::string>)> reply) {
  // Checked before the updater branch, so a refused page never reaches the updater callback.
  if (auto ok = check_facility_command(name, window_label, page_url); !ok) return reply(fail(ok.error()));
  if (name.starts_with("plugin:updater|")) {
    const UpdaterCommand& command = updater_command();
    // With no callback stored, the error is answered at once on the calling thread.
    if (!command) return reply(fail("Command " + std::string(name) + " not implemented"));
    // 15 is the length of "plugin:updater|", so the callback receives e.g. "check". The label,
    // command name and arguments are copied into the thread because the views and the argument
    // reference need not outlive this call. The callback is copied too, so a later
    // set_updater_command leaves a running call unchanged.
    std::thread([&shell, command, label = std::string(window_label), cmd = std::string(name.substr(15)), args,
                 reply = std::move(reply)] { reply(command(shell, label, cmd, args)); })
        .detach();
    return;
  }
  auto r = run_facility_command(shell, window_label, page_url, name, args);
  // Any granted command without a handler above ends here as "not implemented".
  reply(r ? std::move(*r) : fail("Command " + std::string(name) + " not implemented"));
}

}  // namespace novra::context
