/*
 * Builds the bridge server's environment. host_bridge_env turns the host folder, the host state
 * and the application's pid into a fixed list of name and value pairs, most of them file paths
 * inside the host folder. environment_over lays those pairs over an inherited "KEY=value" list.
 */
#include "hosting/bridge_env.hpp"

#include <map>

#include "bridge/own_bridge.hpp"
#include "hosting/deployment.hpp"
#include "shell/helpers.hpp"

namespace novra::hosting {

std::vector<std::pair<std::string, std::string>> host_bridge_env(const std::filesystem::path& host_folder,
                                                                 const model::HostState& state,
                                                                 std::uint32_t app_pid) {
  // Joins a name onto the host folder as text; for example, folder "/h" and "agents.json" give
  // "/h/agents.json".
  auto in = [&](const char* name) { return path_text(host_folder / name); };
  std::string port = std::to_string(state.bridgePort);
  // The state's bridgePort feeds both BRIDGE_PORT and the public address. BRIDGE_TENANTS alone
  // ends in "/", and BRIDGE_PARENT_PID carries app_pid.
  return {
      {"BRIDGE_HOST", "127.0.0.1"},
      {"BRIDGE_PORT", port},
      {"BRIDGE_PUBLIC_URL", bridge::own_bridge_address(state.bridgePort)},
      {"BRIDGE_CONFIG", in("agents.json")},
      {"BRIDGE_CLIENTS", in("clients.json")},
      {"BRIDGE_TENANTS", in("tenants") + "/"},
      {"BRIDGE_USERS", in("users.json")},
      {"BRIDGE_SESSIONS", in("sessions.json")},
      {"BRIDGE_AUTH_AUDIT", in("auth-audit.jsonl")},
      {"BRIDGE_HISTORY_DIR", in("history")},
      {"BRIDGE_FILES_DIR", in("files")},
      {"BRIDGE_DEVICES_DIR", in("devices")},
      {"BRIDGE_AVATARS_DIR", in("avatars")},
      {"BRIDGE_PREFS", in("prefs.json")},
      {"BRIDGE_TOPICS", in("topics.json")},
      {"BRIDGE_ENROLL_CODES", in("enroll-codes.json")},
      {"SUPPORT_QUEUE", in("support-queue.jsonl")},
      {"BRIDGE_LOCAL_APP", "1"},
      {"BRIDGE_LOCAL_OWNER_KEY_FILE", in("owner.key")},
      {"BRIDGE_OFFICE_DIR", in("office")},
      {"BRIDGE_CONNECTIONS_DIR", in("connections")},
      {"BRIDGE_CONNECTIONS_KEY", in("connections.key")},
      {"NOVRA_MESSENGERS_FILE", in("messengers.json")},
      {"BRIDGE_MESSENGERS_DIR", in("messengers")},
      {"BRIDGE_CONFIRMATIONS_DIR", in("confirmations")},
      {"BRIDGE_REACTIONS_DIR", in("reactions")},
      {"BRIDGE_READS_DIR", in("reads")},
      {"BRIDGE_REPORTS_DIR", in("reports")},
      {"BRIDGE_TURNS_DIR", in("turns")},
      {"BRIDGE_SUPPORT_DIR", in("support")},
      {"BRIDGE_BRAND_DIR", in("brand")},
      {"BRIDGE_AGENT_SESSIONS", in("agent-sessions.json")},
      {"BRIDGE_AGENT_DOOR_KEYS", in("agent-door-keys.json")},
      {"BRIDGE_RETIRED_SESSIONS", in("retired-sessions.json")},
      {"BRIDGE_CONTROL_AUDIT", in("control-audit.jsonl")},
      {"BRIDGE_NIGHTLY_RESET_STATE", in("nightly-reset.json")},
      {"YANDEX_OAUTH_FILE", in("yandex-oauth.json")},
      {"BRIDGE_PUSH_RELAY_URL", std::string(deployment::push_relay_url())},
      {"BRIDGE_RELAY_KEY_FILE", in("relay.key")},
      {"BRIDGE_RELAY_SVC_ID", state.svcId},
      {"BRIDGE_PUSH_RELAY", "0"},
      {"BRIDGE_RELAY_DIR", in("relay")},
      {"BRIDGE_PARENT_PID", std::to_string(app_pid)},
      {"BRIDGE_AGENT_GUARD_SETTINGS", in("agent-guard.json")},
      {"CONSENT_ENFORCE", "0"},
      {"BRIDGE_MAIL_IMG_SOCKS", ""},
  };
}

std::vector<std::string> environment_over(std::vector<std::string> base,
                                          const std::vector<std::pair<std::string, std::string>>& vars) {
  std::map<std::string, std::size_t> at;
  // The key is the text before the first '=', or the whole entry when there is none. emplace keeps
  // the first index for a duplicate key, so only that entry is replaced later.
  for (std::size_t i = 0; i < base.size(); ++i) at.emplace(base[i].substr(0, base[i].find('=')), i);
  for (const auto& [key, value] : vars) {
    auto it = at.find(key);
    if (it != at.end()) {
      // A replaced variable stays at its original position, so the order of base is kept.
      base[it->second] = key + "=" + value;
    } else {
      // Recording an appended key means a later pair with the same name replaces it: A=1 then A=2
      // leaves a single A=2.
      at.emplace(key, base.size());
      base.push_back(key + "=" + value);
    }
  }
  return base;
}

}  // namespace novra::hosting
