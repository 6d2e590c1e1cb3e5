/*
 * Wraps the caller's hooks so that the shell's own desktop services come first. A page command
 * goes to DesktopServices, and only a name it gives no answer for reaches the caller's on_command;
 * when neither answers, the reply is a not-found error. The caller's setup runs before the
 * services' setup, and an error from it stops both. An empty log hook is filled with the
 * application log, and an empty web data folder with the data folder's "webview" subfolder.
 */
#include <memory>

#include "platform/gtk/desktop_app.hpp"
#include "shell/app_log.hpp"
#include "shell/data_dir.hpp"
#include "shell/setup.hpp"

namespace novra::platform::gtk {

int run_desktop(DesktopApp& app, DesktopHooks hooks) {
  shell::PillEnv env;
  env.log = [](std::string_view c, std::string_view m) { app_log(c, m); };
  auto services = std::make_shared<shell::DesktopServices>(app.shell(), env);

  if (!hooks.log) hooks.log = env.log;
  if (hooks.web_data_dir.empty())
    if (auto dir = data_dir()) hooks.web_data_dir = (*dir / "webview").string();

  auto next = std::move(hooks.on_command);
  hooks.on_command = [services, next](std::string window, std::string name, std::string args,
                                      std::string body, CommandReply reply) {
    if (auto r = services->command(name, args)) return reply(std::move(*r));
    if (next) return next(std::move(window), std::move(name), std::move(args), std::move(body), std::move(reply));
    reply(fail("Команда " + name + " не найдена"));
  };
  auto outer_setup = std::move(hooks.setup);
  hooks.setup = [services, outer_setup](Shell& shell) -> Status {
    if (outer_setup) TRY_STATUS(outer_setup(shell));
    return services->setup({});
  };
  return app.run(std::move(hooks));
}

}  // namespace novra::platform::gtk
