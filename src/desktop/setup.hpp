// The setup step of the desktop application and the desktop's own services
// behind the commands of the pill, the notifications and the Yandex sign-in.
// Runs on the GUI thread once "main" exists; after it the application lives
// in the tray: closing "main" only hides it, "Выйти" ends the program.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/notify.hpp"
#include "desktop/pill.hpp"
#include "desktop/yandex_oauth.hpp"
#include "platform/shell.hpp"
#include "result.hpp"

namespace novra::desktop {

// What the setup step starts of other parts of the application; a hook
// left empty is skipped (the part is not built in).
struct SetupHooks {
  std::function<void()> restore_old_session_login;     // body of a detached thread
  std::function<void()> host_spawn_launcher;           // returns at once
  std::function<void()> bridge_entrance_return_spawn;  // started at most once per process
  std::function<std::string()> configured_pill_hotkey;  // config.json pillHotkey
};

// The shell-side services of one running application.
class DesktopServices {
 public:
  DesktopServices(platform::Shell& shell, PillEnv pill_env);

  platform::Shell& shell() { return shell_; }
  Pill& pill() { return pill_; }
  Notifier& notifier() { return notifier_; }
  YandexSignIn& yandex() { return yandex_; }

  // The setup step. Fails only when the tray icon cannot be built.
  Status setup(const SetupHooks& hooks);

  // Brings "main" forward: out of the minimised state, shown, focused.
  void bring_main_forward();

 private:
  void log(std::string_view category, std::string_view message);

  platform::Shell& shell_;
  PillEnv env_;
  Pill pill_;
  Notifier notifier_;
  YandexSignIn yandex_;
};

// The services of the application running on `shell`, created on first use
// and kept for the life of the process (the pill's state must survive every
// command). One per shell: tests may run several.
DesktopServices& desktop_services(platform::Shell& shell);

// The setup hooks this build wires in.
SetupHooks default_setup_hooks();

}  // namespace novra::desktop
