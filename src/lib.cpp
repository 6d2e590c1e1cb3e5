#include "lib.hpp"

#include <csignal>
#include <thread>
#include <cstring>
#include <string_view>

#include "agents/ssh_shared.hpp"
#include "agents/status_rounds.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/login_restore.hpp"
#include "bridge/neighbours.hpp"
#include "commands/binding.hpp"
#include "commands/dispatcher.hpp"
#include "context/facility.hpp"
#include "conversations/chat_clear.hpp"
#include "conversations/sync_points.hpp"
#include "files/avatars.hpp"
#include "files/direct_placement.hpp"
#include "files/drops.hpp"
#include "files/store.hpp"
#include "hosting/card.hpp"
#include "hosting/host.hpp"
#include "hosting/launcher.hpp"
#include "hosting/status.hpp"
#include "http/client.hpp"
#include "model/file_stems.hpp"
#include "phone/api_server.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/process.hpp"
#include "shell/single_instance.hpp"
#include "speech/programs.hpp"
#include "turns/bridge_download.hpp"
#include "turns/turn_events.hpp"
#include "update/updater.hpp"
#include "zura/install.hpp"

namespace novra {

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  // The assistant installed for this user alone, after the session began,
  // is found by the agents' turns, start scripts and tmux sessions.
  process::add_user_programs_to_path();
  // Where this program runs from, taken before an update can move the
  // folder away from under it.
  (void)update::running_install_dir();
#ifdef NOVRA_TEST_HOOKS
  // Black-box tests send the built-in https addresses to loopback servers.
  if (auto seams = http::test_hooks::apply_environment(); !seams) {
    std::fprintf(stderr, "%s\n", seams.error().c_str());
    std::exit(2);
  }
#endif
}

CommandLine scan_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 0; i < argc; ++i) {
    if (!argv[i]) continue;
    std::string_view arg = argv[i];
    if (arg == "--host-rotate") line.host_rotate = true;
    if (arg == "--host-pairing") line.host_pairing = true;
  }
  return line;
}

namespace {

// The host pairing card as compact JSON text, or the error.
Result<std::string> card_text(Result<model::HostPairingCard> card) {
  if (!card) return fail(card.error());
  return model::host_pairing_card_to_json(*card);
}
Result<std::string> host_rotate_card() { return card_text(hosting::host_rotate_qr()); }
Result<std::string> host_pairing_card() { return card_text(hosting::host_pairing_qr()); }

// Host mode answers the bridge, office and turn code about its own bridge.
void install_host_hooks() {
  bridge::update_neighbours([](bridge::Neighbours& n) {
    n.host_owner_access = [] {
      auto access = hosting::host_owner_access();
      switch (access.kind) {
        case hosting::OwnerAccessKind::NotHost:
          return bridge::OwnerAccess{};
        case hosting::OwnerAccessKind::NotReady:
          return bridge::OwnerAccess{bridge::OwnerAccessKind::NotYet, {}, {}};
        case hosting::OwnerAccessKind::Ready:
          break;
      }
      return bridge::OwnerAccess{bridge::OwnerAccessKind::Access, access.base_url, access.owner_key};
    };
    n.host_public_url = hosting::host_public_url;
    n.host_set_window_local = hosting::host_set_window_local;
    n.read_host_state = []() -> Result<bridge::HostWindowState> {
      auto state = hosting::read_host_state();
      if (!state) return fail(state.error());
      return bridge::HostWindowState{state->bridgePort, state->windowLocal};
    };
  });
}

}  // namespace

int run_command_line_mode(const CommandLine& line, std::FILE* out, std::FILE* err) {
  if (!line.host_rotate && !line.host_pairing) return -1;
  const char* prefix = line.host_rotate ? "host-rotate" : "host-pairing";
  auto card = line.host_rotate ? host_rotate_card() : host_pairing_card();
  if (!card) {
    std::fprintf(err, "%s: %s\n", prefix, card.error().c_str());
    std::fflush(err);
    return 1;
  }
  std::fprintf(out, "%s\n", card->c_str());
  std::fflush(out);
  return 0;
}

void start_core_services() {
  // Two conversation keys that share one file name share their files: say so
  // in the log, where support can see it.
  model::set_stem_collision_reporter([](const std::string& m) { app_log("state", m); });
  recover_data_folder();
  // Voice messages in the file store carry their length, asked of ffprobe.
  files::set_duration_probe(speech::ffprobe_duration_ms);
  // A change of account, or a sign-out, forgets which bridge files were
  // missing; the bridge's agents get their pictures from the file store.
  bridge::update_neighbours([](bridge::Neighbours& n) {
    n.clear_failed_downloads = turns::connectors_clear_failed_downloads;
    n.forget_history_cache = conversations::forget_history_cache;
    n.agent_picture = files::bridge_agent_picture;
  });
  // The hire service's sign-in, hired agents and their token routes; every
  // write of agents.json keeps only the hired agents of the current sign-in.
  zura::install_client();
  // Files for agent servers on this computer go straight into their folders.
  files::install_direct_placement();
  // The turns send only files of the store, through the store's own check.
  files::install_attachment_check();
  install_host_hooks();
  // Phones reach the agents through the API server when config.json says so.
  phone::api_server_apply_config();
  // Clears the bridge did not confirm are delivered while the window starts.
  conversations::start_pending_clears_pass();
  // The pages' updater facility checks, downloads and installs releases.
  context::set_updater_command(update::updater_command);
}

std::unique_ptr<commands::Dispatcher> DesktopStart::make_dispatcher(platform::Shell& shell) const {
  return std::make_unique<commands::Dispatcher>(shell);
}

void DesktopStart::start_background(platform::Shell& shell) const {
  (void)shell;
  bridge::restore_login_thread_spawn();
  hosting::host_spawn_launcher();
  bridge::bridge_entrance_return_spawn();
  // This version has started: what an update left beside the install
  // folder (the previous version among it) can go.
  std::thread([] { update::finish_started_update(update::running_install_dir()); }).detach();
}

void DesktopStart::on_exit() const {
  // No "chat-done" repeat may reach a window that is going away.
  turns::shutdown_turn_events();
  // No ssh of a status round, and no shared SSH connection, outlives us.
  agents::stop_ssh_status_rounds();
  end_ssh_connection_sharing();
  // The bridge server and the tunnel client end with the application, and
  // the launcher with them.
  hosting::host_mode_exit();
}

void DesktopStart::files_dropped(const std::vector<std::string>& paths) const { files::record_dropped_paths(paths); }

int run(int argc, char** argv, DesktopRunner runner) {
  prepare_process();
  int mode = run_command_line_mode(scan_command_line(argc, argv), stdout, stderr);
  if (mode >= 0) return mode;

  // Before anything touches the data folder: a second launch only asks the
  // running instance to show its window.
  auto guard = SingleInstance::acquire();
  if (guard && !*guard) return 0;
  if (!guard) std::fprintf(stderr, "NOVRA Raveve: %s\n", guard.error().c_str());

  start_core_services();

  DesktopStart start;
  start.instance = guard ? guard->get() : nullptr;
  return runner(start);
}

}  // namespace novra
