// Host mode, phone access and ZURA commands.
#include "commands/registry.hpp"
#include "model/agent.hpp"
#include "zura/account.hpp"
#include "zura/hire.hpp"
#include "zura/hired_agents.hpp"

namespace novra::commands {

std::vector<Command> host_phone_zura_commands() {
  using enum Mode;
  return {
      // Host mode and the local-bridge wizard.
      row("host_logs", Sync, {}, [] { return not_available(); }),
      row("host_pairing_qr", Sync, {}, [] { return not_available(); }),
      row("host_rotate_qr", Async, {}, [] { return not_available(); }),
      row("host_status", Async, {}, [] { return not_available(); }),
      row("host_sync_agents", Sync, {}, [] { return not_available(); }),
      row("lbw_bridge_status", Async, {"port"}, [](std::uint16_t) { return not_available(); }),
      row("lbw_check_env", Async, {}, [] { return not_available(); }),
      row("lbw_create_user", Async, {"login", "password"}, [](Text, Text) { return not_available(); }),
      row("lbw_deploy_bridge", Async, {"port"}, [](std::uint16_t) { return not_available(); }),
      row("lbw_discover_agents", Async, {}, [] { return not_available(); }),
      row("lbw_register_launchagent", Async, {"port"}, [](std::uint16_t) { return not_available(); }),
      // Phone access. The two lists answer views without secrets, built here
      // from the stored records.
      row("create_pairing_qr", Sync, {}, [] { return not_available(); }),
      row("list_paired_devices", Sync, {}, [] { return not_available(); }),
      row("local_users_add", Sync, {"login", "password"}, [](Text, OptText) { return not_available(); }),
      row("local_users_list", Sync, {}, [] { return not_available(); }),
      row("local_users_remove", Sync, {"login"}, [](Text) { return not_available(); }),
      row("revoke_device", Sync, {"deviceId"}, [](Text) { return not_available(); }),
      row("revoke_pairing", Sync, {"token"}, [](Text) { return not_available(); }),
      // ZURA.
      row("zura_catalog", Async, {}, [] { return zura::catalog(); }),
      row("zura_delete_account", Async, {"password", "confirm"},
          [](Text password, Text confirm) { return zura::delete_account(password, confirm); }),
      row("zura_fetch_agents", Async, {}, []() -> Reply {
        auto agents = zura::fetch_agents();
        if (!agents) return fail(agents.error());
        return JsonText{model::serialize_agent_list(*agents)};
      }),
      row("zura_hire", Async, {"template", "name"}, [](Text template_key, Text name) { return zura::hire(template_key, name); }),
      row("zura_login", Async, {"login", "password"}, [](Text login, Text password) { return zura::login(login, password); }),
      row("zura_logout", Async, {}, [] { return zura::logout(); }),
      row("zura_status", Async, {}, [] { return zura::status(); }),
  };
}

}  // namespace novra::commands
