// The settings record of config.json, and the pill position inside it.
//
// Every key has a default, so an empty object, an empty array and a file
// from an older version all read; the writers always write all 18 keys in
// this order. Defaults are the member initializers below and equal
// config_default().
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::model {

template <class R>
class RecordSpec;

// The pill window's top-left corner in logical screen pixels.
struct PillPos {
  double x = 0;
  double y = 0;
  bool operator==(const PillPos&) const = default;
};

// The maker's API base address (https, no trailing slash).
inline constexpr std::string_view kMakerApiBase = "https://api.novra.app";

std::string default_tts_engine();                    // "elevenlabs"
std::string default_pill_hotkey();                   // "CmdOrCtrl+Shift+Space"
std::string default_support_agent_id();              // "suppdsk"
std::string default_ssh_remote_oauth_token_path();   // "/Users/kel/.novra-agents-token"
std::string default_push_gateway_url();              // kMakerApiBase + "/push/direct"

struct Config {
  std::uint32_t maxConcurrent = 2;
  std::uint64_t claudeTimeoutSec = 600;
  std::uint16_t apiPort = 8741;
  bool apiEnabled = false;
  std::string supportAgentUrl;
  std::string supportAgentId = default_support_agent_id();
  bool mobileSendEnabled = true;
  std::vector<std::string> allowedMobileAgents;
  std::uint32_t deviceTokenTtlDays = 30;
  std::string sshOauthTokenPath;
  std::string sshRemoteOauthTokenPath = default_ssh_remote_oauth_token_path();
  std::map<std::string, std::string> voices;
  std::string ttsBridgeUrl;
  std::string ttsEngine = default_tts_engine();
  std::map<std::string, std::string> elevenVoices;
  std::string pushGatewayUrl = default_push_gateway_url();
  std::string pillHotkey = default_pill_hotkey();
  std::optional<PillPos> pillPos;
  bool operator==(const Config&) const = default;
};

const RecordSpec<PillPos>& spec_of(const PillPos*);
const RecordSpec<Config>& spec_of(const Config*);

// Every field at its default; equal to the record read from "{}".
Config config_default();

// Compact text (the get_config result) and indented text (config.json).
std::string serialize_config(const Config& c);
std::string serialize_config_pretty(const Config& c);
// A whole JSON text: object or array form; anything else fails with
// "invalid type: …, expected struct Config" and the position.
Result<Config> deserialize_config(std::string_view text);
// The set_config argument: an object value, or an array value (positional
// form, handed on to deserialize_config_value_seq).
Result<Config> deserialize_config_value(const nlohmann::json& v);
Result<Config> deserialize_config_value_seq(const nlohmann::json& v);
// The field number 0..17 of a key, 18 for a key the record ignores.
std::size_t config_field_index(std::string_view key);

std::string serialize_pill_pos(const PillPos& p);
std::string serialize_pill_pos_pretty(const PillPos& p);
Result<PillPos> deserialize_pill_pos(std::string_view text);
Result<PillPos> deserialize_pill_pos_value(const nlohmann::json& v);
Result<PillPos> deserialize_pill_pos_value_seq(const nlohmann::json& v);

}  // namespace novra::model
