// Host mode, phone access and ZURA commands.
#include "commands/registry.hpp"
#include "hosting/bridge_agents.hpp"
#include "hosting/card.hpp"
#include "hosting/local_bridge.hpp"
#include "hosting/status.hpp"
#include "model/agent.hpp"
#include "model/host_results.hpp"
#include "model/phone_records.hpp"
#include "model/result_records.hpp"
#include "phone/devices.hpp"
#include "phone/local_users.hpp"
#include "phone/pairing.hpp"
#include "zura/account.hpp"
#include "zura/hire.hpp"
#include "zura/hired_agents.hpp"

namespace novra::commands {

namespace {

// Shared by host_pairing_qr and host_rotate_qr, so both answer either the error or the same
// serialized card shape.
Reply card_reply(Result<model::HostPairingCard> card) {
  if (!card) return fail(card.error());
  return JsonText{model::host_pairing_card_to_json(*card)};
}

// A result that is already its record's compact JSON text.
Reply raw_reply(Result<std::string> text) {
  // Used by host_status: the text is placed in the reply as it is, with no parse or
  // re-serialization.
  if (!text) return fail(text.error());
  return JsonText{std::move(*text)};
}

}  // namespace

// Builds the host mode, local-bridge wizard, phone access and ZURA rows of the command table, each
// pairing a name, a mode and the argument names in the lambda's parameter order.
std::vector<Command> host_phone_zura_commands() {
  using enum Mode;
  // Rows that return a Reply directly hand the callee's result straight through; the rest convert
  // a typed result into JSON text here.
  return {
      // Host mode and the local-bridge wizard.
      row("host_logs", Sync, {}, [] { return hosting::host_logs(); }),
      row("host_pairing_qr", Sync, {}, [] { return card_reply(hosting::host_pairing_qr()); }),
      row("host_rotate_qr", Async, {}, [] { return card_reply(hosting::host_rotate_qr()); }),
      row("host_status", Async, {}, [] { return raw_reply(hosting::host_status()); }),
      row("host_sync_agents", Sync, {}, [] { return hosting::host_sync_agents(); }),
      row("lbw_bridge_status", Async, {"port"},
          [](std::uint16_t port) { return Reply(JsonText{model::serialize_lbw_bridge_status(hosting::lbw_bridge_status(port))}); }),
      row("lbw_check_env", Async, {}, [] { return Reply(JsonText{model::serialize_lbw_env_check(hosting::lbw_check_env())}); }),
      row("lbw_create_user", Async, {"login", "password"}, [](Text login, Text password) -> Reply {
        // TRY sits inside the serializer's argument: on failure it returns the error from the
        // lambda, so serialization runs only on success. The explicit Reply return type lets that
        // early return and the JsonText result share one type.
        return JsonText{model::serialize_lbw_create_user_result(TRY(hosting::lbw_create_user(login, password)))};
      }),
      row("lbw_deploy_bridge", Async, {"port"}, [](std::uint16_t port) -> Reply {
        // port arrives as a 16-bit unsigned value, so it is held to 0 to 65535 by its type before
        // reaching the deploy step.
        return JsonText{model::serialize_lbw_deploy_result(TRY(hosting::lbw_deploy_bridge(port)))};
      }),
      row("lbw_discover_agents", Async, {}, []() -> Reply {
        return JsonText{model::serialize_lbw_discover_result(TRY(hosting::lbw_discover_agents()))};
      }),
      row("lbw_register_launchagent", Async, {"port"}, [](std::uint16_t port) -> Reply {
        return JsonText{model::serialize_lbw_launch_agent_result(TRY(hosting::lbw_register_launchagent(port)))};
      }),
      // Phone access. The two lists answer views without secrets, built here
      // from the stored records.
      row("create_pairing_qr", Sync, {}, []() -> Reply {
        // The pairing record is serialized only after creation succeeds; a failure returns its
        // error unchanged.
        return JsonText{model::serialize_pairing_qr(TRY(phone::create_pairing_qr()))};
      }),
      row("list_paired_devices", Sync, {}, []() -> Reply {
        // list_device_views already gives the views without secrets, so the serializer never sees
        // the stored records themselves.
        return JsonText{model::serialize_device_view_list(TRY(phone::list_device_views()))};
      }),
      row("local_users_add", Sync, {"login", "password"}, [](Text login, OptText password) -> Reply {
        // password is optional and passed on as given; what an absent one means is left to
        // local_users_add.
        return JsonText{model::serialize_local_user_created(TRY(phone::local_users_add(login, password)))};
      }),
      row("local_users_list", Sync, {}, []() -> Reply {
        // Same TRY-then-serialize pattern as the device list, over the user views.
        return JsonText{model::serialize_local_user_view_list(TRY(phone::local_users_list()))};
      }),
      row("local_users_remove", Sync, {"login"}, [](Text login) { return phone::local_users_remove(login); }),
      row("revoke_device", Sync, {"deviceId"}, [](Text id) { return phone::revoke_device(id); }),
      row("revoke_pairing", Sync, {"token"}, [](Text token) { return phone::revoke_pairing(token); }),
      // ZURA.
      row("zura_catalog", Async, {}, [] { return zura::catalog(); }),
      row("zura_delete_account", Async, {"password", "confirm"},
          [](Text password, Text confirm) { return zura::delete_account(password, confirm); }),
      row("zura_fetch_agents", Async, {}, []() -> Reply {
        // Written out by hand rather than with TRY, with the same effect: the error becomes the
        // reply, otherwise the agent list is serialized.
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
