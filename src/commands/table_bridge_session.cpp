// Bridge session commands.
#include "commands/registry.hpp"

namespace novra::commands {

std::vector<Command> bridge_session_commands() {
  using enum Mode;
  return {
      row("bridge_auth_me", Async, {}, [] { return not_available(); }),
      row("bridge_entrance_recheck", Sync, {}, [] { return not_available(); }),
      row("bridge_fetch_agents", Async, {}, [] { return not_available(); }),
      row("bridge_link_login", Async, {"link"}, [](Text) { return not_available(); }),
      row("bridge_live_subscribe", Sync, {"agentId", "topicId"}, [](App, Text, OptText) { return not_available(); }),
      // Ends the agent live stream. No stream can run before the live streams
      // are part of the build, so there is nothing to stop yet.
      // TODO(bridge): add 1 to the live-stream generation.
      row("bridge_live_unsubscribe", InDispatcher, {}, [] { return Reply(json_null()); }),
      row("bridge_local_login_if_due", Async, {}, [] { return not_available(); }),
      row("bridge_login", Async, {"login", "password", "url"}, [](Text, Text, OptText) { return not_available(); }),
      row("bridge_logout", Async, {}, [] { return not_available(); }),
      row("bridge_logout_refused", Async, {}, [] { return not_available(); }),
      row("bridge_pairing_qr", Async, {}, [] { return not_available(); }),
      row("bridge_ping", Async, {}, [] { return not_available(); }),
      row("bridge_session_status", Sync, {}, [] { return not_available(); }),
      row("bridge_workspace_subscribe", InDispatcher, {}, [](App) { return not_available(); }),
      // TODO(bridge): add 1 to the workspace-stream generation.
      row("bridge_workspace_unsubscribe", InDispatcher, {}, [] { return Reply(json_null()); }),
      row("create_bridge_connect_qr", Async, {}, [] { return not_available(); }),
  };
}

}  // namespace novra::commands
