// Bridge session commands.
#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_live.hpp"
#include "bridge/bridge_probes.hpp"
#include "bridge/link_login.hpp"
#include "bridge/logout.hpp"
#include "bridge/own_bridge_window.hpp"
#include "bridge/pairing_qr.hpp"
#include "bridge/password_login.hpp"
#include "commands/registry.hpp"

namespace novra::commands {

std::vector<Command> bridge_session_commands() {
  using enum Mode;
  // Modes are mixed here. Sync and InDispatcher rows both go to the dispatcher's single sync
  // thread, while Async rows go to the pool.
  return {
      row("bridge_auth_me", Async, {}, [] { return bridge::bridge_auth_me(); }),
      // Sets the recheck flag and wakes the entrance watcher; probes nothing.
      row("bridge_entrance_recheck", Sync, {}, [] {
        bridge::request_entrance_recheck();
        // Answers Status{} right after setting the flag, so the reply never waits for the
        // watcher's probes.
        return Status{};
      }),
      row("bridge_fetch_agents", Async, {}, []() -> Reply {
        auto agents = bridge::bridge_fetch_agents();  // already the list's compact text
        // The text is already compact JSON, so it is moved into JsonText unparsed. Only the error
        // path builds a failure reply.
        if (!agents) return fail(agents.error());
        return JsonText{std::move(*agents)};
      }),
      row("bridge_link_login", Async, {"link"}, [](Text link) { return bridge::bridge_link_login(link); }),
      row("bridge_live_subscribe", Sync, {"agentId", "topicId"},
          [](App app, Text agent_id, OptText topic_id) { return bridge::bridge_live_subscribe(app, agent_id, topic_id); }),
      row("bridge_live_unsubscribe", InDispatcher, {}, [] {
        // Whatever bridge_live_unsubscribe does, this row always answers Status{}.
        bridge::bridge_live_unsubscribe();
        return Status{};
      }),
      row("bridge_local_login_if_due", Async, {}, [] { return bridge::bridge_local_login_if_due(); }),
      row("bridge_login", Async, {"login", "password", "url"},
          [](Text login, Text password, OptText url) { return bridge::bridge_login(login, password, url); }),
      row("bridge_logout", Async, {}, [] { return bridge::bridge_logout(); }),
      row("bridge_logout_refused", Async, {}, [] { return bridge::bridge_logout_refused(); }),
      row("bridge_pairing_qr", Async, {}, [] { return bridge::bridge_pairing_qr(); }),
      row("bridge_ping", Async, {}, [] { return bridge::bridge_ping(); }),
      row("bridge_session_status", Sync, {}, [] { return bridge::bridge_session_status(); }),
      row("bridge_workspace_subscribe", InDispatcher, {}, [](App app) { return bridge::bridge_workspace_subscribe(app); }),
      row("bridge_workspace_unsubscribe", InDispatcher, {}, [] {
        // Same as the live unsubscribe: the row always answers Status{} after the call.
        bridge::bridge_workspace_unsubscribe();
        return Status{};
      }),
      row("create_bridge_connect_qr", Async, {}, []() -> Reply {
        auto qr = bridge::create_bridge_connect_qr();  // already the record's compact text
        // Handled the same way as bridge_fetch_agents: the error becomes the failure, and the
        // ready text goes out unchanged.
        if (!qr) return fail(qr.error());
        return JsonText{std::move(*qr)};
      }),
  };
}

}  // namespace novra::commands
