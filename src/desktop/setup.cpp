/*
 * Builds and keeps the desktop services of each shell and runs the setup step that starts optional
 * parts, the pill window with its hotkey, and the tray. desktop_services creates one
 * DesktopServices per shell on first call and wires the pill to the log, the app lock and
 * config.json.
 */
#include "desktop/setup.hpp"

#include <map>
#include <mutex>
#include <thread>

#include "desktop/app_lock.hpp"
#include "shell/app_log.hpp"
#include "shell/config.hpp"

namespace novra::desktop {

DesktopServices::DesktopServices(platform::Shell& shell, PillEnv pill_env)
    : shell_(shell),
      env_(pill_env),
      pill_(shell, pill_env),
      notifier_(shell, pill_env.locked),
      yandex_(shell) {}

void DesktopServices::log(std::string_view category, std::string_view message) {
  if (env_.log) env_.log(category, message);
}

void DesktopServices::bring_main_forward() { (void)shell_.show_window(platform::kMainWindow); }

Status DesktopServices::setup(const SetupHooks& hooks) {
  // The session restore runs detached, so setup does not wait for it.
  if (hooks.restore_old_session_login) std::thread(hooks.restore_old_session_login).detach();
  if (hooks.host_spawn_launcher) hooks.host_spawn_launcher();
  // Static, so the bridge return spawn runs once per process even when several shells each run
  // setup.
  static std::once_flag entrance_return_thread;
  if (hooks.bridge_entrance_return_spawn)
    std::call_once(entrance_return_thread, hooks.bridge_entrance_return_spawn);

  // A pill window that cannot be created is only logged; setup goes on to the tray.
  if (auto st = pill_.create_window(); !st) log("pill", "окно пилюли не создано: " + st.error());
  const std::string hotkey =
      hooks.configured_pill_hotkey ? hooks.configured_pill_hotkey() : "CmdOrCtrl+Shift+Space";
  pill_.register_hotkey_with_fallbacks(hotkey);

  platform::TraySpec tray;
  tray.id = "novra-tray";
  tray.tooltip = "NOVRA Raveve";
  tray.items = {{"tray_show", "Показать окно"}, {"tray_quit", "Выйти"}};
  tray.on_menu = [this](std::string_view id) {
    if (id == "tray_quit")
      shell_.request_exit(0);
    else if (id == "tray_show")
      bring_main_forward();
  };
  tray.on_activate = [this] { bring_main_forward(); };
  // A tray failure returns at once, so "main" is then not switched to hide on close.
  TRY_STATUS(shell_.create_tray(tray));

  if (shell_.window_exists(platform::kMainWindow)) shell_.hide_on_close(platform::kMainWindow);
  return {};
}

DesktopServices& desktop_services(platform::Shell& shell) {
  static std::mutex mu;
  // Keyed by the shell's address; the map is allocated once and not freed, so returned references
  // stay valid to process end. The lambdas below read config at each call, not at creation.
  static auto* services = new std::map<platform::Shell*, std::unique_ptr<DesktopServices>>();
  std::lock_guard lock(mu);
  auto& slot = (*services)[&shell];
  if (!slot) {
    PillEnv env;
    env.log = [](std::string_view c, std::string_view m) { app_log(c, m); };
    env.locked = [] { return app_lock_is_locked(); };
    env.saved_position = []() -> std::optional<std::pair<double, double>> {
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

SetupHooks default_setup_hooks() {
  SetupHooks hooks;
  hooks.configured_pill_hotkey = [] { return get_config().pillHotkey; };
  return hooks;
}

}  // namespace novra::desktop
