/*
 * Connects the pill window, the notifier and `yandex_` to one platform shell. setup runs the
 * startup hooks, creates the pill window with its hotkey and the tray, and makes closing the main
 * window hide it. command then routes named front-end commands, with JSON object arguments, to
 * those parts and answers with JSON text. desktop_services keeps one such object per shell, whose
 * callbacks reach the log, the app lock and the saved config.
 */
#include "shell/setup.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/app_lock.hpp"
#include "shell/app_log.hpp"
#include "shell/config.hpp"

namespace novra::shell {

using nlohmann::json;

DesktopServices::DesktopServices(platform::Shell& shell, PillEnv pill_env)
    : shell_(shell),
      env_(pill_env),
      pill_(shell, pill_env),
      notifier_(shell, pill_env.locked),
      yandex_(shell) {}

// Messages are dropped when no log callback was given.
void DesktopServices::log(std::string_view category, std::string_view message) {
  if (env_.log) env_.log(category, message);
}

void DesktopServices::bring_main_forward() { (void)shell_.show_window(platform::kMainWindow); }

// Hooks run in order: the old-session login on a detached thread that nothing waits for, the host
// launcher inline, and the bridge entrance return at most once per process. Only a tray failure
// makes setup fail.
Status DesktopServices::setup(const SetupHooks& hooks) {
  if (hooks.restore_old_session_login) std::thread(hooks.restore_old_session_login).detach();
  if (hooks.host_spawn_launcher) hooks.host_spawn_launcher();
  // Static, so it is shared by every DesktopServices: a second setup call never spawns the
  // entrance return again.
  static std::once_flag entrance_return_thread;
  if (hooks.bridge_entrance_return_spawn)
    std::call_once(entrance_return_thread, hooks.bridge_entrance_return_spawn);

  // A missing pill window is only logged, and startup goes on.
  if (auto st = pill_.create_window(); !st) log("pill", "окно пилюли не создано: " + st.error());
  const std::string hotkey =
      hooks.configured_pill_hotkey ? hooks.configured_pill_hotkey() : "CmdOrCtrl+Shift+Space";
  pill_.register_hotkey_with_fallbacks(hotkey);

  platform::TraySpec tray;
  tray.id = "novra-tray";
  tray.tooltip = "NOVRA Raveve";
  tray.items = {{"tray_show", "Показать окно"}, {"tray_quit", "Выйти"}};
  // Captures `this`, so this object must outlive the tray.
  tray.on_menu = [this](std::string_view id) {
    if (id == "tray_quit")
      shell_.request_exit(0);
    else if (id == "tray_show")
      bring_main_forward();
  };
  tray.on_activate = [this] { bring_main_forward(); };
  // On failure the main window is left without hide-on-close.
  TRY_STATUS(shell_.create_tray(tray));

  if (shell_.window_exists(platform::kMainWindow)) shell_.hide_on_close(platform::kMainWindow);
  return {};
}

namespace {

// Argument reading of this module's commands: a missing or mistyped key is
// reported with the command and the key.
struct Args {
  std::string_view command;
  json j;

  Result<std::string> str(const char* key) const {
    if (!j.contains(key) || !j[key].is_string())
      return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                  "`: expected a string");
    return j[key].get<std::string>();
  }
  Result<double> num(const char* key) const {
    if (!j.contains(key) || !j[key].is_number())
      return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                  "`: expected a number");
    return j[key].get<double>();
  }
  Result<bool> flag(const char* key) const {
    if (!j.contains(key) || !j[key].is_boolean())
      return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                  "`: expected a boolean");
    return j[key].get<bool>();
  }
  // A key of the wrong type counts as absent here rather than as an error.
  std::optional<std::string> opt_str(const char* key) const {
    if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
    return std::nullopt;
  }
};

// Success becomes the JSON literal null; a failed status keeps its error text.
Result<std::string> null_or(const Status& st) {
  if (!st) return fail(st.error());
  return std::string("null");
}

}  // namespace

std::optional<Result<std::string>> DesktopServices::command(std::string_view name,
                                                            std::string_view args_json) {
  // Parsed without exceptions. Empty, malformed or non-object arguments become an empty object, so
  // a command then reports its first missing key instead of a parse error.
  json parsed = json::parse(args_json.empty() ? std::string_view("{}") : args_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) parsed = json::object();
  const Args a{name, std::move(parsed)};
  // Each branch checks its keys in order and returns the first failure. nullopt means the name is
  // not one of these commands, so the caller can route it elsewhere.
  auto run = [&]() -> std::optional<Result<std::string>> {
    if (name == "pill_resize") {
      auto h = a.num("height");
      if (!h) return fail(h.error());
      return null_or(pill_.resize(*h));
    }
    if (name == "pill_move_by") {
      auto dx = a.num("dx");
      if (!dx) return fail(dx.error());
      auto dy = a.num("dy");
      if (!dy) return fail(dy.error());
      return null_or(pill_.move_by(*dx, *dy));
    }
    if (name == "pill_hide") return null_or(pill_.hide());
    if (name == "pill_hotkey_status") return to_json_text(pill_.hotkey_status());
    if (name == "set_pill_hotkey") {
      auto h = a.str("hotkey");
      if (!h) return fail(h.error());
      return null_or(pill_.set_hotkey(*h));
    }
    if (name == "notify_native") {
      auto t = a.str("title");
      if (!t) return fail(t.error());
      auto b = a.str("body");
      if (!b) return fail(b.error());
      notifier_.notify_native(*t, *b, a.opt_str("lockedTitle"), a.opt_str("lockedBody"));
      // Notifications always answer null; the locked title and body are optional.
      return std::string("null");
    }
    if (name == "notify_progress") {
      auto k = a.str("key");
      if (!k) return fail(k.error());
      auto t = a.str("title");
      if (!t) return fail(t.error());
      auto b = a.str("body");
      if (!b) return fail(b.error());
      auto f = a.flag("finished");
      if (!f) return fail(f.error());
      notifier_.notify_progress(*k, *t, *b, *f, a.opt_str("lockedTitle"), a.opt_str("lockedBody"));
      return std::string("null");
    }
    if (name == "yandex_oauth_open") {
      auto u = a.str("url");
      if (!u) return fail(u.error());
      auto n = a.str("nonce");
      if (!n) return fail(n.error());
      return null_or(yandex_.open(*u, *n));
    }
    return std::nullopt;
  };
  return run();
}

// One instance per shell address, built on the first call under the mutex. The map is allocated
// and never freed, so returned references stay valid until the process ends.
DesktopServices& desktop_services(platform::Shell& shell) {
  static std::mutex mu;
  static auto* services = new std::map<platform::Shell*, std::unique_ptr<DesktopServices>>();
  std::lock_guard lock(mu);
  auto& slot = (*services)[&shell];
  if (!slot) {
    PillEnv env;
    env.log = [](std::string_view c, std::string_view m) { app_log(c, m); };
    env.locked = [] { return app_lock_is_locked(); };
    env.saved_position = []() -> std::optional<std::pair<double, double>> {
      // No saved position yields nullopt.
      if (auto pos = get_config().pillPos) return std::make_pair(pos->x, pos->y);
      return std::nullopt;
    };
    env.save_position = [](double x, double y) {
      return update_config([&](model::Config& c) { c.pillPos = model::PillPos{x, y}; });
    };
    env.save_hotkey = [](const std::string& hotkey) {
      return update_config([&](model::Config& c) { c.pillHotkey = hotkey; });
    };
    slot = std::make_unique<DesktopServices>(shell, std::move(env));
  }
  return *slot;
}

// Only the hotkey hook is filled; setup skips the empty ones.
SetupHooks default_setup_hooks() {
  SetupHooks hooks;
  hooks.configured_pill_hotkey = [] { return get_config().pillHotkey; };
  return hooks;
}

}  // namespace novra::shell
