// Small records that exist only to be written: command results (compact,
// keys in declaration order) and phone API answers and support diagnostics
// (free JSON objects, so their keys come out in byte order). None of them is
// read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/agent.hpp"

namespace novra::model {

template <class R>
class RecordSpec;

// One file of the file store (an element of list_files).
struct FileEntry {
  std::string name;
  std::string path;
  std::string mime;
  std::string kind;  // "image", "audio", "document"
  std::uint64_t sizeBytes = 0;
  std::uint64_t modifiedTs = 0;  // Unix seconds; 0 before 1970
  bool operator==(const FileEntry&) const = default;
};

// agent_status and the phone route GET /api/agents/{id}/status. The
// optional keys are left out when unset.
struct AgentStatus {
  std::string status;  // "active", "sleeping", "stopped", "error", "no-connection", "unknown"
  std::string detail;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> tmuxSession;
  std::optional<std::string> lastActivity;  // local "%Y-%m-%dT%H:%M:%S%z"
  std::optional<std::string> model;
  bool operator==(const AgentStatus&) const = default;
};

// An agent found by discover_agents.
struct DiscoveredAgent {
  std::string name;
  std::string configDir;
  std::string machine;  // "local" or the SSH machine's name
  std::optional<std::string> tmuxSession;
  std::optional<std::uint32_t> pid;
  bool running = false;
  std::optional<std::string> lastActivity;
  bool hasMemory = false;
  std::optional<std::string> role;
  std::optional<std::string> model;
  Connector suggestedConnector;
  bool operator==(const DiscoveredAgent&) const = default;
};

struct InterruptResult {
  std::string status;  // "interrupted", "idle", "busy", "unsupported", "failed"
  std::string message;
  bool operator==(const InterruptResult&) const = default;
};

// local_users_add: the only place the plain password is ever shown.
struct LocalUserCreated {
  std::string login;
  std::string password;
  bool operator==(const LocalUserCreated&) const = default;
};

// The state of the pill's hot key (pill_hotkey_status).
struct HotkeyStatus {
  std::string hotkey;
  bool registered = false;
  std::string error;  // "" when registered
  bool operator==(const HotkeyStatus&) const = default;
};

// create_pairing_qr.
struct PairingQr {
  std::string qrPngBase64;
  std::string token;
  std::string endpoint;   // "http://{address}:{apiPort}"
  std::string expiresAt;  // UTC time text
  std::string deviceId;
  bool operator==(const PairingQr&) const = default;
};

// create_bridge_connect_qr.
struct BridgeConnectQr {
  std::string qrPngBase64;
  std::string link;
  std::optional<std::string> code;       // left out when unset
  std::optional<std::string> expiresAt;  // left out when unset
  bool operator==(const BridgeConnectQr&) const = default;
};

// One agent of the phone API's agent list.
struct AgentSummary {
  std::string id;
  std::string name;
  std::string role;
  std::string model;
  std::string status;
  std::string connectorKind;
  bool operator==(const AgentSummary&) const = default;
};

// The outcome of a support request.
struct SupportDelivery {
  bool delivered = false;
  std::optional<std::string> savedPath;  // left out when unset
  std::string detail;
  bool operator==(const SupportDelivery&) const = default;
};

struct SupportAgentInfo {
  std::string id;
  std::string name;
  std::string connectorKind;
  std::string status;
  bool operator==(const SupportAgentInfo&) const = default;
};

// The "bundle" of a support request.
struct SupportDiagnostics {
  std::string appVersion;
  std::string macosVersion;  // the operating system's version text
  std::string deviceId;
  std::string timestamp;  // UTC time text
  std::vector<SupportAgentInfo> agents;
  std::vector<std::string> appLogTail;  // secrets already masked
  bool operator==(const SupportDiagnostics&) const = default;
};

const RecordSpec<FileEntry>& spec_of(const FileEntry*);
const RecordSpec<AgentStatus>& spec_of(const AgentStatus*);
const RecordSpec<DiscoveredAgent>& spec_of(const DiscoveredAgent*);
const RecordSpec<InterruptResult>& spec_of(const InterruptResult*);
const RecordSpec<LocalUserCreated>& spec_of(const LocalUserCreated*);
const RecordSpec<HotkeyStatus>& spec_of(const HotkeyStatus*);
const RecordSpec<PairingQr>& spec_of(const PairingQr*);
const RecordSpec<BridgeConnectQr>& spec_of(const BridgeConnectQr*);
const RecordSpec<AgentSummary>& spec_of(const AgentSummary*);
const RecordSpec<SupportDelivery>& spec_of(const SupportDelivery*);
const RecordSpec<SupportAgentInfo>& spec_of(const SupportAgentInfo*);
const RecordSpec<SupportDiagnostics>& spec_of(const SupportDiagnostics*);

// ---- command results, compact ----
std::string serialize_file_entry(const FileEntry& f);
std::string serialize_file_entry_list(const std::vector<FileEntry>& list);  // list_files
std::string serialize_agent_status(const AgentStatus& s);
std::string serialize_discovered_agent(const DiscoveredAgent& a);
std::string serialize_discovered_agent_list(const std::vector<DiscoveredAgent>& list);
std::string serialize_interrupt_result(const InterruptResult& r);
std::string serialize_local_user_created(const LocalUserCreated& r);
std::string serialize_hotkey_status(const HotkeyStatus& s);
std::string serialize_pairing_qr(const PairingQr& q);
std::string serialize_bridge_connect_qr(const BridgeConnectQr& q);
// send_support_request: delivered, savedPath (when set), detail.
std::string serialize_support_delivery_result(const SupportDelivery& d);

// ---- free JSON objects (phone API, support request) ----
nlohmann::json serialize_agent_status_api(const AgentStatus& s);
nlohmann::json serialize_agent_summary(const AgentSummary& s);
nlohmann::json serialize_agent_summary_list(const std::vector<AgentSummary>& list);
nlohmann::json serialize_support_delivery(const SupportDelivery& d);
nlohmann::json serialize_support_diagnostics(const SupportDiagnostics& d);
nlohmann::json serialize_support_agent_info(const SupportAgentInfo& a);

}  // namespace novra::model
