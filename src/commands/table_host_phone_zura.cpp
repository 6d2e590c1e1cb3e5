// Host mode, phone access and ZURA commands.
#include "commands/registry.hpp"
#include "model/phone_records.hpp"
#include "model/result_records.hpp"
#include "phone/devices.hpp"
#include "phone/local_users.hpp"
#include "phone/pairing.hpp"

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
      row("create_pairing_qr", Sync, {}, []() -> Reply {
        return JsonText{model::serialize_pairing_qr(TRY(phone::create_pairing_qr()))};
      }),
      row("list_paired_devices", Sync, {}, []() -> Reply {
        return JsonText{model::serialize_device_view_list(TRY(phone::list_device_views()))};
      }),
      row("local_users_add", Sync, {"login", "password"}, [](Text login, OptText password) -> Reply {
        return JsonText{model::serialize_local_user_created(TRY(phone::local_users_add(login, password)))};
      }),
      row("local_users_list", Sync, {}, []() -> Reply {
        return JsonText{model::serialize_local_user_view_list(TRY(phone::local_users_list()))};
      }),
      row("local_users_remove", Sync, {"login"}, [](Text login) { return phone::local_users_remove(login); }),
      row("revoke_device", Sync, {"deviceId"}, [](Text id) { return phone::revoke_device(id); }),
      row("revoke_pairing", Sync, {"token"}, [](Text token) { return phone::revoke_pairing(token); }),
      // ZURA.
      row("zura_catalog", Async, {}, [] { return not_available(); }),
      row("zura_delete_account", Async, {"password", "confirm"}, [](Text, Text) { return not_available(); }),
      row("zura_fetch_agents", Async, {}, [] { return not_available(); }),
      row("zura_hire", Async, {"template", "name"}, [](Text, Text) { return not_available(); }),
      row("zura_login", Async, {"login", "password"}, [](Text, Text) { return not_available(); }),
      row("zura_logout", Async, {}, [] { return not_available(); }),
      row("zura_status", Async, {}, [] { return not_available(); }),
  };
}

}  // namespace novra::commands
