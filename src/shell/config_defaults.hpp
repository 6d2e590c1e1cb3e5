// Defaults of the settings in config.json that are texts. Header-only and
// free of dependencies, so the record readers fill a missing key with the
// very value the settings code writes for a fresh installation.
#pragma once

#include <string>

namespace novra {

// The maker's own web service; the phone push gateway hangs off it.
inline constexpr const char* kMakerApiBase = "https://api.novra.app";

inline std::string default_tts_engine() { return "elevenlabs"; }
inline std::string default_pill_hotkey() { return "CmdOrCtrl+Shift+Space"; }
inline std::string default_support_agent_id() { return "suppdsk"; }
inline std::string default_ssh_remote_oauth_token_path() { return "/Users/kel/.novra-agents-token"; }
inline std::string default_push_gateway_url() { return std::string(kMakerApiBase) + "/push/direct"; }

// Numeric and boolean defaults.
inline constexpr unsigned kDefaultMaxConcurrent = 2;
inline constexpr unsigned long long kDefaultClaudeTimeoutSec = 600;
inline constexpr unsigned short kDefaultApiPort = 8741;
inline constexpr bool kDefaultApiEnabled = false;
inline constexpr bool kDefaultMobileSendEnabled = true;
inline constexpr unsigned kDefaultDeviceTokenTtlDays = 30;

}  // namespace novra
