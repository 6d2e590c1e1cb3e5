#include <cstdio>
#include <chrono>
#include <memory>
#include <thread>

#include "commands/dispatcher.hpp"
#include "desktop/setup.hpp"
#include "gtk/desktop.hpp"
#include "gtk/desktop_app.hpp"
#include "shell/app_log.hpp"
#include "shell/data_dir.hpp"
#include "shell/process.hpp"
#include "shell/single_instance.hpp"

namespace novra::gtk {

int run_desktop(DesktopStart& start) {
  auto created = DesktopApp::create();
  if (!created) {
    std::fprintf(stderr, "NOVRA Raveve: %s\n", created.error().c_str());
    return 101;
  }
  DesktopApp& app = **created;
  Shell& shell = app.shell();
  desktop::DesktopServices& services = desktop::desktop_services(shell);
  std::unique_ptr<commands::Dispatcher> dispatcher = start.make_dispatcher(shell);

  DesktopHooks hooks;
  hooks.log = [](std::string_view c, std::string_view m) { app_log(c, m); };
  if (auto dir = data_dir()) hooks.web_data_dir = (*dir / "webview").string();
  hooks.on_command = [&dispatcher](PageCall pc, CommandReply reply) {
    auto args = commands::parse_call_json(pc.args_json);
    if (!args) return reply(fail(args.error()));
    commands::Call call;
    call.name = std::move(pc.name);
    call.window = std::move(pc.window);
    call.args = std::move(*args);
    if (pc.has_body) call.bytes = std::move(pc.body);
    call.headers = std::move(pc.headers);
    call.respond = [reply = std::move(reply)](commands::Answer a) {
      if (a.ok)
        reply(std::move(a.text));
      else
        reply(fail(std::move(a.text)));
    };
    dispatcher->call(std::move(call));
  };
  hooks.setup = [&start, &services](Shell& sh) -> Status {
    // The core's background threads first (login restore, host mode, the
    // entrance watcher), then the pill, its hot key and the tray.
    start.start_background(sh);
    TRY_STATUS(services.setup(desktop::default_setup_hooks()));
    // A later launch brings "main" forward; the guard's thread asks for it.
    if (start.instance) start.instance->on_show_main([&services] { services.bring_main_forward(); });
    return {};
  };
  hooks.on_exit = [&start] { start.on_exit(); };
  hooks.files_dropped = [&start](const std::vector<std::string>& paths) { start.files_dropped(paths); };
  const int code = app.run(std::move(hooks));
  if (start.instance) start.instance->on_show_main({});
  // Commands still running may wait for window work; keep serving it until
  // every call has answered, so ending never hangs on them.
  while (dispatcher->in_flight() > 0) {
    app.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  dispatcher.reset();
  return code;
}

void prepare_engine_environment() {
  // The page's process frees large blocks while it starts (decoded fonts,
  // parsed sheets, the first paints). With glibc's default the threshold
  // for handing such blocks straight back to the system rises with every
  // one freed, so later ones stay in its heap for the life of the window:
  // about 7 MiB of an idle window. A fixed threshold, at glibc's own
  // starting value, keeps them going back. Only the engine's processes get
  // it; this one and the programs it runs keep the default.
  process::set_engine_only_variable("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072");
}

}  // namespace novra::gtk
