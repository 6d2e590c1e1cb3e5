/*
 * Connects the Config and PillPos records to the shared record engine and supplies the default
 * values that Config's member initializers call. Each spec_of builds its static field table once,
 * on first call. The table's order is the key order the writers emit and the position order the
 * array form is read in. The serialize and deserialize functions only forward to the engine's
 * write_text, read_text, read_value and read_value_seq, choosing the compact or pretty style.
 * config_field_index maps a key to its position in that same table.
 */
#include "model/config.hpp"

#include "model/record_engine.hpp"

namespace novra::model {

std::string default_tts_engine() { return "elevenlabs"; }
std::string default_pill_hotkey() { return "CmdOrCtrl+Shift+Space"; }
std::string default_support_agent_id() { return "suppdsk"; }
std::string default_ssh_remote_oauth_token_path() { return "/Users/kel/.novra-agents-token"; }
// Built at call time from kMakerApiBase, so the push default always equals the API base followed
// by "/push/direct".
std::string default_push_gateway_url() {
  std::string url(kMakerApiBase);
  url.append("/push/direct");
  return url;
}

// Both coordinates are required, so a pill position object that lacks x or y fails to read instead
// of falling back to 0.
const RecordSpec<PillPos>& spec_of(const PillPos*) {
  static const Field<PillPos> fields[] = {
      field<&PillPos::x>("x", Read::required),
      field<&PillPos::y>("y", Read::required),
  };
  static const RecordSpec<PillPos> plan("PillPos", fields);
  return plan;
}

// Every field is defaulted, so a missing key keeps the member initializer's value. This table's
// order fixes both the written key order and the meaning of each position in the array form, so
// reordering or inserting an entry changes the file text and how positional input is read.
const RecordSpec<Config>& spec_of(const Config*) {
  static const Field<Config> fields[] = {
      field<&Config::maxConcurrent>("maxConcurrent", Read::defaulted),
      field<&Config::claudeTimeoutSec>("claudeTimeoutSec", Read::defaulted),
      field<&Config::apiPort>("apiPort", Read::defaulted),
      field<&Config::apiEnabled>("apiEnabled", Read::defaulted),
      field<&Config::supportAgentUrl>("supportAgentUrl", Read::defaulted),
      field<&Config::supportAgentId>("supportAgentId", Read::defaulted),
      field<&Config::mobileSendEnabled>("mobileSendEnabled", Read::defaulted),
      field<&Config::allowedMobileAgents>("allowedMobileAgents", Read::defaulted),
      field<&Config::deviceTokenTtlDays>("deviceTokenTtlDays", Read::defaulted),
      field<&Config::sshOauthTokenPath>("sshOauthTokenPath", Read::defaulted),
      field<&Config::sshRemoteOauthTokenPath>("sshRemoteOauthTokenPath", Read::defaulted),
      field<&Config::voices>("voices", Read::defaulted),
      field<&Config::ttsBridgeUrl>("ttsBridgeUrl", Read::defaulted),
      field<&Config::ttsEngine>("ttsEngine", Read::defaulted),
      field<&Config::elevenVoices>("elevenVoices", Read::defaulted),
      field<&Config::pushGatewayUrl>("pushGatewayUrl", Read::defaulted),
      field<&Config::pillHotkey>("pillHotkey", Read::defaulted),
      field<&Config::pillPos>("pillPos", Read::defaulted),
  };
  static const RecordSpec<Config> plan("Config", fields);
  return plan;
}

Config config_default() { return Config{}; }

// Both writers use the same field table and differ only in style: compact for a single line,
// pretty for indented text.
std::string serialize_config(const Config& c) { return write_text(c, Style::compact); }
std::string serialize_config_pretty(const Config& c) { return write_text(c, Style::pretty); }
Result<Config> deserialize_config(std::string_view text) { return read_text<Config>(text); }
Result<Config> deserialize_config_value(const nlohmann::json& v) { return read_value<Config>(v); }
Result<Config> deserialize_config_value_seq(const nlohmann::json& v) {
  return read_value_seq<Config>(v);
}

// A negative index_of result means the key is not in the table; it becomes fields().size(), one
// past the last field (18 for Config), so callers get a fixed "ignored" slot instead of a negative
// number.
std::size_t config_field_index(std::string_view key) {
  int i = plan<Config>().index_of(key);
  return i < 0 ? plan<Config>().fields().size() : static_cast<std::size_t>(i);
}

std::string serialize_pill_pos(const PillPos& p) { return write_text(p, Style::compact); }
std::string serialize_pill_pos_pretty(const PillPos& p) { return write_text(p, Style::pretty); }
Result<PillPos> deserialize_pill_pos(std::string_view text) { return read_text<PillPos>(text); }
Result<PillPos> deserialize_pill_pos_value(const nlohmann::json& v) {
  return read_value<PillPos>(v);
}
Result<PillPos> deserialize_pill_pos_value_seq(const nlohmann::json& v) {
  return read_value_seq<PillPos>(v);
}

}  // namespace novra::model
