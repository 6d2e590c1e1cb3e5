/*
 * Gives each wizard-result record and the host pairing card a table that maps its members to JSON
 * keys, and wraps the generic writer in one named function per record. Each spec_of overload
 * builds its Field array and RecordSpec as function-local statics on the first call. The language
 * makes that initialisation happen once, even across threads, and later calls return the same
 * object by reference. The pointer argument is never dereferenced; it only selects the overload
 * for the record type, so a null pointer serves. The serialize functions are one-line calls to
 * write_text from the record engine.
 */
#include "model/host_results.hpp"

#include "model/record_engine.hpp"

namespace novra::model {

// Only written: the reading rules are never used. Every key is always
// written (optional ones as null).

const RecordSpec<LbwEnvCheck>& spec_of(const LbwEnvCheck*) {
  // Entries follow the member order of LbwEnvCheck. When a member is added, put its entry in the
  // same place here, since the header promises keys in that order.
  static const Field<LbwEnvCheck> fields[] = {
      field<&LbwEnvCheck::ok>("ok", Read::required),
      field<&LbwEnvCheck::nodePath>("nodePath", Read::required),
      field<&LbwEnvCheck::nodeVersion>("nodeVersion", Read::required),
      field<&LbwEnvCheck::bridgeDir>("bridgeDir", Read::required),
      field<&LbwEnvCheck::port>("port", Read::required),
      field<&LbwEnvCheck::issues>("issues", Read::required),
  };
  // The array is static too, so it outlives the spec built from it, whatever the spec keeps of it.
  static const RecordSpec<LbwEnvCheck> plan("LbwEnvCheck", fields);
  return plan;
}

const RecordSpec<LbwDeployResult>& spec_of(const LbwDeployResult*) {
  static const Field<LbwDeployResult> fields[] = {
      field<&LbwDeployResult::ok>("ok", Read::required),
      field<&LbwDeployResult::bridgeDir>("bridgeDir", Read::required),
      field<&LbwDeployResult::port>("port", Read::required),
      field<&LbwDeployResult::log>("log", Read::required),
  };
  static const RecordSpec<LbwDeployResult> plan("LbwDeployResult", fields);
  return plan;
}

const RecordSpec<LbwAgentEntry>& spec_of(const LbwAgentEntry*) {
  static const Field<LbwAgentEntry> fields[] = {
      field<&LbwAgentEntry::id>("id", Read::required),
      field<&LbwAgentEntry::name>("name", Read::required),
      field<&LbwAgentEntry::configDir>("configDir", Read::required),
      field<&LbwAgentEntry::startScript>("startScript", Read::required),
      field<&LbwAgentEntry::tmuxSession>("tmuxSession", Read::required),
      field<&LbwAgentEntry::source>("source", Read::required),
  };
  static const RecordSpec<LbwAgentEntry> plan("LbwAgentEntry", fields);
  return plan;
}

const RecordSpec<LbwDiscoverResult>& spec_of(const LbwDiscoverResult*) {
  // agents holds LbwAgentEntry records, whose own table is the overload above.
  static const Field<LbwDiscoverResult> fields[] = {
      field<&LbwDiscoverResult::ok>("ok", Read::required),
      field<&LbwDiscoverResult::agents>("agents", Read::required),
      field<&LbwDiscoverResult::agentsJsonPath>("agentsJsonPath", Read::required),
      field<&LbwDiscoverResult::log>("log", Read::required),
  };
  static const RecordSpec<LbwDiscoverResult> plan("LbwDiscoverResult", fields);
  return plan;
}

const RecordSpec<LbwCreateUserResult>& spec_of(const LbwCreateUserResult*) {
  static const Field<LbwCreateUserResult> fields[] = {
      field<&LbwCreateUserResult::ok>("ok", Read::required),
      field<&LbwCreateUserResult::login>("login", Read::required),
      field<&LbwCreateUserResult::log>("log", Read::required),
  };
  static const RecordSpec<LbwCreateUserResult> plan("LbwCreateUserResult", fields);
  return plan;
}

const RecordSpec<LbwLaunchAgentResult>& spec_of(const LbwLaunchAgentResult*) {
  static const Field<LbwLaunchAgentResult> fields[] = {
      field<&LbwLaunchAgentResult::ok>("ok", Read::required),
      field<&LbwLaunchAgentResult::plistPath>("plistPath", Read::required),
      field<&LbwLaunchAgentResult::log>("log", Read::required),
  };
  static const RecordSpec<LbwLaunchAgentResult> plan("LbwLaunchAgentResult", fields);
  return plan;
}

const RecordSpec<LbwBridgeStatus>& spec_of(const LbwBridgeStatus*) {
  static const Field<LbwBridgeStatus> fields[] = {
      field<&LbwBridgeStatus::running>("running", Read::required),
      field<&LbwBridgeStatus::port>("port", Read::required),
      field<&LbwBridgeStatus::url>("url", Read::required),
      field<&LbwBridgeStatus::pid>("pid", Read::required),
      field<&LbwBridgeStatus::log>("log", Read::required),
  };
  static const RecordSpec<LbwBridgeStatus> plan("LbwBridgeStatus", fields);
  return plan;
}

const RecordSpec<HostPairingCard>& spec_of(const HostPairingCard*) {
  // All six card members are plain strings, so none of these keys can be written as null.
  static const Field<HostPairingCard> fields[] = {
      field<&HostPairingCard::payload>("payload", Read::required),
      field<&HostPairingCard::payloadFull>("payloadFull", Read::required),
      field<&HostPairingCard::qrPngBase64>("qrPngBase64", Read::required),
      field<&HostPairingCard::svcId>("svcId", Read::required),
      field<&HostPairingCard::name>("name", Read::required),
      field<&HostPairingCard::keyRotatedAt>("keyRotatedAt", Read::required),
  };
  static const RecordSpec<HostPairingCard> plan("HostPairingCard", fields);
  return plan;
}

// The wrappers differ only in the record type; each returns the text from write_text unchanged.
std::string serialize_lbw_env_check(const LbwEnvCheck& r) { return write_text(r); }
std::string serialize_lbw_deploy_result(const LbwDeployResult& r) { return write_text(r); }
std::string serialize_lbw_agent_entry(const LbwAgentEntry& r) { return write_text(r); }
std::string serialize_lbw_discover_result(const LbwDiscoverResult& r) { return write_text(r); }
std::string serialize_lbw_create_user_result(const LbwCreateUserResult& r) { return write_text(r); }
std::string serialize_lbw_launch_agent_result(const LbwLaunchAgentResult& r) { return write_text(r); }
std::string serialize_lbw_bridge_status(const LbwBridgeStatus& r) { return write_text(r); }
// Like the wrappers above, this returns the text from write_text as it is and adds no line break
// of its own; the switches add that.
std::string host_pairing_card_to_json(const HostPairingCard& c) { return write_text(c); }

}  // namespace novra::model
