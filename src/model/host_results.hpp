// The results of the local-bridge wizard steps and the host pairing card.
// All are only written, compact, keys in the order below. Unlike most
// records, the wizard records always write every key: an unset optional
// value is written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace novra::model {

template <class R>
class RecordSpec;

// lbw_check_env.
struct LbwEnvCheck {
  bool ok = false;  // a Node.js executable was found
  std::optional<std::string> nodePath;
  std::optional<std::string> nodeVersion;
  std::string bridgeDir;
  std::uint16_t port = 8787;
  std::vector<std::string> issues;
  bool operator==(const LbwEnvCheck&) const = default;
};

// lbw_deploy_bridge.
struct LbwDeployResult {
  bool ok = false;
  std::string bridgeDir;
  std::uint16_t port = 0;
  std::vector<std::string> log;
  bool operator==(const LbwDeployResult&) const = default;
};

// One agent found by lbw_discover_agents.
struct LbwAgentEntry {
  std::string id;
  std::string name;
  std::string configDir;
  std::optional<std::string> startScript;
  std::optional<std::string> tmuxSession;
  std::string source;  // "claude_dir" or "start_script"
  bool operator==(const LbwAgentEntry&) const = default;
};

// lbw_discover_agents.
struct LbwDiscoverResult {
  bool ok = false;
  std::vector<LbwAgentEntry> agents;
  std::string agentsJsonPath;
  std::vector<std::string> log;
  bool operator==(const LbwDiscoverResult&) const = default;
};

// lbw_create_user.
struct LbwCreateUserResult {
  bool ok = false;
  std::string login;
  std::vector<std::string> log;
  bool operator==(const LbwCreateUserResult&) const = default;
};

// lbw_register_launchagent.
struct LbwLaunchAgentResult {
  bool ok = false;
  std::string plistPath;
  std::vector<std::string> log;
  bool operator==(const LbwLaunchAgentResult&) const = default;
};

// lbw_bridge_status.
struct LbwBridgeStatus {
  bool running = false;
  std::uint16_t port = 0;
  std::string url;  // "http://127.0.0.1:{port}"
  std::optional<std::uint32_t> pid;
  std::vector<std::string> log;
  bool operator==(const LbwBridgeStatus&) const = default;
};

// The card with which other devices connect to the bridge this computer
// hosts: host_pairing_qr, host_rotate_qr and the --host-pairing and
// --host-rotate switches.
struct HostPairingCard {
  std::string payload;      // "novra://connect/" + Base64url JSON
  std::string payloadFull;  // the card's second link
  std::string qrPngBase64;
  std::string svcId;
  std::string name;
  std::string keyRotatedAt;
  bool operator==(const HostPairingCard&) const = default;
};

const RecordSpec<LbwEnvCheck>& spec_of(const LbwEnvCheck*);
const RecordSpec<LbwDeployResult>& spec_of(const LbwDeployResult*);
const RecordSpec<LbwAgentEntry>& spec_of(const LbwAgentEntry*);
const RecordSpec<LbwDiscoverResult>& spec_of(const LbwDiscoverResult*);
const RecordSpec<LbwCreateUserResult>& spec_of(const LbwCreateUserResult*);
const RecordSpec<LbwLaunchAgentResult>& spec_of(const LbwLaunchAgentResult*);
const RecordSpec<LbwBridgeStatus>& spec_of(const LbwBridgeStatus*);
const RecordSpec<HostPairingCard>& spec_of(const HostPairingCard*);

std::string serialize_lbw_env_check(const LbwEnvCheck& r);
std::string serialize_lbw_deploy_result(const LbwDeployResult& r);
std::string serialize_lbw_agent_entry(const LbwAgentEntry& r);
std::string serialize_lbw_discover_result(const LbwDiscoverResult& r);
std::string serialize_lbw_create_user_result(const LbwCreateUserResult& r);
std::string serialize_lbw_launch_agent_result(const LbwLaunchAgentResult& r);
std::string serialize_lbw_bridge_status(const LbwBridgeStatus& r);
// The card as one compact object; the switches print it plus one line break.
std::string host_pairing_card_to_json(const HostPairingCard& c);

}  // namespace novra::model
