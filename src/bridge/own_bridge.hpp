// This computer's own bridge: the bridge host mode runs on loopback, opened
// with the owner key. With nobody signed in the office lives there, agents
// on this computer get their turn keys from it, and approvals are asked of
// it. Its address is own_bridge_address (host mode starts it there), and
// every request to it goes through own_bridge_request (own_bridge_exchange,
// own_bridge_file_get).
//
// What a caller can rely on:
// - a sign-in wins: while session.json holds a token (or cannot be read),
//   the office is never placed on the own bridge, even while host mode runs;
// - the owner key and the port are asked of host mode afresh on every call
//   (bridge/neighbours.hpp, host_owner_access), so a restarted own bridge is
//   found on its new port;
// - the owner key is only ever handed out for a loopback address: any other
//   answer of host mode counts as no own bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bridge/bridge_requests.hpp"
#include "http/client.hpp"
#include "result.hpp"

namespace novra::bridge {

// The office's text while host mode's bridge is starting or not answering.
extern const char* const kOfficeStartingText;

struct OwnBridge {
  std::string base_url;  // "http://127.0.0.1:{port}"
  std::string owner_key;
};

// The address of host mode's bridge on `port`: "http://127.0.0.1:{port}".
std::string own_bridge_address(std::uint16_t port);

// Host mode's bridge while it runs and is confirmed on its port, whether or
// not someone is signed in; nullopt otherwise.
std::optional<OwnBridge> own_bridge_running();
// The same with host mode's third answer: nullopt when it hosts no bridge,
// an error (kOfficeStartingText) while its bridge is starting or not
// confirmed yet.
Result<std::optional<OwnBridge>> own_bridge_state();

// Where an office request goes: the signed-in bridge (nullopt: the caller
// reads the session, which reports a missing sign-in) or the own bridge; an
// error (kOfficeStartingText) only while host mode's bridge is not ready.
Result<std::optional<OwnBridge>> office_local_ready();

// One request to the own bridge with a bearer key of the caller's choice: no
// device token, no refresh, no retry, no redirect followed; a body goes as
// JSON. Any HTTP status is an answer (its body as bridge_answer_of reads
// it); no answer at all gives kOfficeStartingText.
Result<BridgeAnswer> own_bridge_request(const std::string& method, const std::string& url,
                                        const std::optional<nlohmann::json>& body, const std::string& key,
                                        std::chrono::seconds timeout);
// The same request for a caller with texts of its own: no answer at all
// gives the transport's message.
std::expected<BridgeAnswer, std::string> own_bridge_exchange(const std::string& method, const std::string& url,
                                                             const std::optional<nlohmann::json>& body,
                                                             const std::string& key, std::chrono::seconds timeout);
// A GET of a file from the own bridge with the key, for a caller that reads
// the answer as a stream (a size limit of its own).
http::Request own_bridge_file_get(const std::string& url, const std::string& key, std::chrono::seconds timeout);

}  // namespace novra::bridge
