/*
 * Gives each result record a table that pairs its members with key names and read and write rules.
 * Each table is handed out through a spec_of overload, chosen by the record's pointer type. The
 * serialize_ functions are one-line wrappers: the string ones pass a record or list to write_text
 * or write_list_text, and the JSON ones pass it to to_api, all templates from record_engine. Each
 * table is built on the first call to its spec_of and shared by every later call, so no call order
 * is needed. Optional members carry Read::defaulted with Write::skip_unset, and every other member
 * carries Read::required.
 */
#include "model/result_records.hpp"

#include "model/record_engine.hpp"

namespace novra::model {

// These records are only written; every field is marked required because
// the reading rules are never used.

const RecordSpec<FileEntry>& spec_of(const FileEntry*) {
  // Function-local static, so it is built once, on the first call, and the language makes that
  // first initialization thread-safe. The rows list the struct's members in their declaration
  // order.
  static const Field<FileEntry> fields[] = {
      field<&FileEntry::name>("name", Read::required),
      field<&FileEntry::path>("path", Read::required),
      field<&FileEntry::mime>("mime", Read::required),
      field<&FileEntry::kind>("kind", Read::required),
      field<&FileEntry::sizeBytes>("sizeBytes", Read::required),
      field<&FileEntry::modifiedTs>("modifiedTs", Read::required),
  };
  // Declared after fields, so fields is constructed first and, since statics are destroyed in
  // reverse order, outlives plan. plan may therefore refer to the array whether or not it copies
  // the rows.
  static const RecordSpec<FileEntry> plan("FileEntry", fields);
  // Returned by reference to the static, so every caller shares one table. The unnamed pointer
  // parameter is never read and only selects this overload, so a null FileEntry pointer serves as
  // well as any.
  return plan;
}

// Used both for the compact text (serialize_agent_status) and for the JSON object
// (serialize_agent_status_api). pid, tmuxSession, lastActivity and model are its optional members,
// so they alone get skip_unset.
const RecordSpec<AgentStatus>& spec_of(const AgentStatus*) {
  static const Field<AgentStatus> fields[] = {
      field<&AgentStatus::status>("status", Read::required),
      field<&AgentStatus::detail>("detail", Read::required),
      field<&AgentStatus::pid>("pid", Read::defaulted, Write::skip_unset),
      field<&AgentStatus::tmuxSession>("tmuxSession", Read::defaulted, Write::skip_unset),
      field<&AgentStatus::lastActivity>("lastActivity", Read::defaulted, Write::skip_unset),
      field<&AgentStatus::model>("model", Read::defaulted, Write::skip_unset),
  };
  static const RecordSpec<AgentStatus> plan("AgentStatus", fields);
  return plan;
}

// Five optional members take skip_unset. running and hasMemory are plain bools and take the
// required rule, so they are not dropped by a skip rule when false.
const RecordSpec<DiscoveredAgent>& spec_of(const DiscoveredAgent*) {
  static const Field<DiscoveredAgent> fields[] = {
      field<&DiscoveredAgent::name>("name", Read::required),
      field<&DiscoveredAgent::configDir>("configDir", Read::required),
      field<&DiscoveredAgent::machine>("machine", Read::required),
      field<&DiscoveredAgent::tmuxSession>("tmuxSession", Read::defaulted, Write::skip_unset),
      field<&DiscoveredAgent::pid>("pid", Read::defaulted, Write::skip_unset),
      field<&DiscoveredAgent::running>("running", Read::required),
      field<&DiscoveredAgent::lastActivity>("lastActivity", Read::defaulted, Write::skip_unset),
      field<&DiscoveredAgent::hasMemory>("hasMemory", Read::required),
      field<&DiscoveredAgent::role>("role", Read::defaulted, Write::skip_unset),
      field<&DiscoveredAgent::model>("model", Read::defaulted, Write::skip_unset),
      field<&DiscoveredAgent::suggestedConnector>("suggestedConnector", Read::required),
  };
  static const RecordSpec<DiscoveredAgent> plan("DiscoveredAgent", fields);
  return plan;
}

// Both members are plain strings, so both rows are required.
const RecordSpec<InterruptResult>& spec_of(const InterruptResult*) {
  static const Field<InterruptResult> fields[] = {
      field<&InterruptResult::status>("status", Read::required),
      field<&InterruptResult::message>("message", Read::required),
  };
  static const RecordSpec<InterruptResult> plan("InterruptResult", fields);
  return plan;
}

// Neither row has Write::skip_unset, so login and password are both written.
const RecordSpec<LocalUserCreated>& spec_of(const LocalUserCreated*) {
  static const Field<LocalUserCreated> fields[] = {
      field<&LocalUserCreated::login>("login", Read::required),
      field<&LocalUserCreated::password>("password", Read::required),
  };
  static const RecordSpec<LocalUserCreated> plan("LocalUserCreated", fields);
  return plan;
}

// error is a plain string rather than an optional, so it keeps the required rule even when it is
// empty.
const RecordSpec<HotkeyStatus>& spec_of(const HotkeyStatus*) {
  static const Field<HotkeyStatus> fields[] = {
      field<&HotkeyStatus::hotkey>("hotkey", Read::required),
      field<&HotkeyStatus::registered>("registered", Read::required),
      field<&HotkeyStatus::error>("error", Read::required),
  };
  static const RecordSpec<HotkeyStatus> plan("HotkeyStatus", fields);
  return plan;
}

// All five members are plain strings, so every row is required.
const RecordSpec<PairingQr>& spec_of(const PairingQr*) {
  static const Field<PairingQr> fields[] = {
      field<&PairingQr::qrPngBase64>("qrPngBase64", Read::required),
      field<&PairingQr::token>("token", Read::required),
      field<&PairingQr::endpoint>("endpoint", Read::required),
      field<&PairingQr::expiresAt>("expiresAt", Read::required),
      field<&PairingQr::deviceId>("deviceId", Read::required),
  };
  static const RecordSpec<PairingQr> plan("PairingQr", fields);
  return plan;
}

// code and expiresAt are the optional members, so they are the only rows with skip_unset.
const RecordSpec<BridgeConnectQr>& spec_of(const BridgeConnectQr*) {
  static const Field<BridgeConnectQr> fields[] = {
      field<&BridgeConnectQr::qrPngBase64>("qrPngBase64", Read::required),
      field<&BridgeConnectQr::link>("link", Read::required),
      field<&BridgeConnectQr::code>("code", Read::defaulted, Write::skip_unset),
      field<&BridgeConnectQr::expiresAt>("expiresAt", Read::defaulted, Write::skip_unset),
  };
  static const RecordSpec<BridgeConnectQr> plan("BridgeConnectQr", fields);
  return plan;
}

// Reached only through to_api, in serialize_agent_summary and, once per element, in
// serialize_agent_summary_list.
const RecordSpec<AgentSummary>& spec_of(const AgentSummary*) {
  static const Field<AgentSummary> fields[] = {
      field<&AgentSummary::id>("id", Read::required),
      field<&AgentSummary::name>("name", Read::required),
      field<&AgentSummary::role>("role", Read::required),
      field<&AgentSummary::model>("model", Read::required),
      field<&AgentSummary::status>("status", Read::required),
      field<&AgentSummary::connectorKind>("connectorKind", Read::required),
  };
  static const RecordSpec<AgentSummary> plan("AgentSummary", fields);
  return plan;
}

// Serves both the compact text (serialize_support_delivery_result) and the JSON object
// (serialize_support_delivery). savedPath is the only optional member.
const RecordSpec<SupportDelivery>& spec_of(const SupportDelivery*) {
  static const Field<SupportDelivery> fields[] = {
      field<&SupportDelivery::delivered>("delivered", Read::required),
      field<&SupportDelivery::savedPath>("savedPath", Read::defaulted, Write::skip_unset),
      field<&SupportDelivery::detail>("detail", Read::required),
  };
  static const RecordSpec<SupportDelivery> plan("SupportDelivery", fields);
  return plan;
}

// Also the element type of SupportDiagnostics::agents.
const RecordSpec<SupportAgentInfo>& spec_of(const SupportAgentInfo*) {
  static const Field<SupportAgentInfo> fields[] = {
      field<&SupportAgentInfo::id>("id", Read::required),
      field<&SupportAgentInfo::name>("name", Read::required),
      field<&SupportAgentInfo::connectorKind>("connectorKind", Read::required),
      field<&SupportAgentInfo::status>("status", Read::required),
  };
  static const RecordSpec<SupportAgentInfo> plan("SupportAgentInfo", fields);
  return plan;
}

// agents and appLogTail are vectors rather than optionals, so they take the required rule even
// when empty.
const RecordSpec<SupportDiagnostics>& spec_of(const SupportDiagnostics*) {
  static const Field<SupportDiagnostics> fields[] = {
      field<&SupportDiagnostics::appVersion>("appVersion", Read::required),
      field<&SupportDiagnostics::macosVersion>("macosVersion", Read::required),
      field<&SupportDiagnostics::deviceId>("deviceId", Read::required),
      field<&SupportDiagnostics::timestamp>("timestamp", Read::required),
      field<&SupportDiagnostics::agents>("agents", Read::required),
      field<&SupportDiagnostics::appLogTail>("appLogTail", Read::required),
  };
  static const RecordSpec<SupportDiagnostics> plan("SupportDiagnostics", fields);
  return plan;
}

// Each wrapper returns write_text's result unchanged. The two list forms use write_list_text on
// the whole vector.
std::string serialize_file_entry(const FileEntry& f) { return write_text(f); }
std::string serialize_file_entry_list(const std::vector<FileEntry>& list) {
  return write_list_text(list);
}
std::string serialize_agent_status(const AgentStatus& s) { return write_text(s); }
std::string serialize_discovered_agent(const DiscoveredAgent& a) { return write_text(a); }
std::string serialize_discovered_agent_list(const std::vector<DiscoveredAgent>& list) {
  return write_list_text(list);
}
std::string serialize_interrupt_result(const InterruptResult& r) { return write_text(r); }
std::string serialize_local_user_created(const LocalUserCreated& r) { return write_text(r); }
std::string serialize_hotkey_status(const HotkeyStatus& s) { return write_text(s); }
std::string serialize_pairing_qr(const PairingQr& q) { return write_text(q); }
std::string serialize_bridge_connect_qr(const BridgeConnectQr& q) { return write_text(q); }
std::string serialize_support_delivery_result(const SupportDelivery& d) { return write_text(d); }

// AgentStatus and SupportDelivery appear both above as text and here as to_api objects, and each
// type has a single table in this file.
nlohmann::json serialize_agent_status_api(const AgentStatus& s) { return to_api(s); }
nlohmann::json serialize_agent_summary(const AgentSummary& s) { return to_api(s); }
// Builds the array by hand starting from json::array(), so an empty list yields [] rather than
// null. The to_api objects are then appended in list order.
nlohmann::json serialize_agent_summary_list(const std::vector<AgentSummary>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const AgentSummary& s : list) out.push_back(to_api(s));
  return out;
}
nlohmann::json serialize_support_delivery(const SupportDelivery& d) { return to_api(d); }
nlohmann::json serialize_support_diagnostics(const SupportDiagnostics& d) { return to_api(d); }
nlohmann::json serialize_support_agent_info(const SupportAgentInfo& a) { return to_api(a); }

}  // namespace novra::model
