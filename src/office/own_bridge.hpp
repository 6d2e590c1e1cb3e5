// Where the office lives: in the bridge the user is signed in to, or, with
// nobody signed in, in the bridge this computer hosts itself (host mode),
// reached on loopback with the owner key.
//
// What a caller can rely on:
// - a sign-in wins: while session.json holds a token (or cannot be read),
//   the own bridge is never chosen, even while host mode runs;
// - the owner key and the port are asked of host mode afresh on every call,
//   so a restarted own bridge is found on its new port;
// - the owner key is only ever handed out for a loopback address (host
//   mode's hook refuses any other).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bridge/bridge_requests.hpp"
#include "result.hpp"
#include "turns/turn_keys.hpp"

namespace novra::office {

// The office's text while host mode's bridge is starting or not answering.
extern const char* const kOfficeStartingText;

struct OwnBridge {
  std::string base_url;   // "http://127.0.0.1:{port}"
  std::string owner_key;
};

// Where an office request goes: the signed-in bridge (nullopt: the caller
// reads the session, which reports a missing sign-in) or the own bridge;
// an error only while host mode's bridge is not ready.
Result<std::optional<OwnBridge>> office_local_ready();

// One request to the own bridge with a bearer key of the caller's choice: no
// device token, no refresh, no retry, no redirect followed. Any HTTP status
// is an answer; no answer at all gives kOfficeStartingText.
Result<bridge::BridgeAnswer> own_bridge_request(const std::string& method, const std::string& url,
                                                const std::optional<nlohmann::json>& body, const std::string& key,
                                                std::chrono::seconds timeout);

// Host mode's bridge for the turn keys of agents on this computer, whether
// or not someone is signed in (the turn code itself leaves a signed-in
// computer without keys, but still revokes a key issued before a sign-in):
// nullopt while host mode is off or its bridge is not ready.
std::optional<turns::OwnBridgeAccess> own_bridge_for_turn_keys();

}  // namespace novra::office
