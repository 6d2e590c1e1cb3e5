// Requests to the signed-in bridge: URLs put on the entrance in use, the
// session token (refreshed once after a 401), and the mapping of a failed
// answer to one Russian text for the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "bridge/session_file.hpp"
#include "http/client.hpp"
#include "model/percent_encoding.hpp"
#include "result.hpp"

namespace novra::bridge {

// One authorised bridge answer: status and the body as text.
struct BridgeAnswer {
  int status = 0;
  std::string body;
};

// Request builders: the method and on_active_entrance(url); the caller adds
// headers, a time-out and a body, then sends on the matching client.
http::Request bridge_get(std::string_view url);
http::Request bridge_post(std::string_view url);
// Sends on http_agent / http_agent_alt.
http::Outcome send_on_agent(const http::Request& request);
http::Outcome send_on_agent_alt(const http::Request& request);

// A path segment or query value as the bridge's addresses take it (the
// model's one rule).
using model::percent_encode_segment;
// "{base}/api/agents/{id}/{suffix}" plus "?topic={topic}" when a topic is given.
std::string bridge_agent_subpath_url(std::string_view base, std::string_view agent_id, std::string_view suffix,
                                     std::optional<std::string_view> topic);

// The request of the conversation and account commands: method, entrance,
// 30 s, bearer token, device id (when not empty) and JSON body; sent on
// `client`, http_agent() when none is given.
http::Outcome bridge_request_with_device(std::string_view method, std::string_view url,
                                         const std::optional<nlohmann::json>& body, std::string_view device_id,
                                         std::string_view token, const http::Client* client = nullptr);
// A transport error as its user text (target: the URL); an answer as status and body.
Result<BridgeAnswer> bridge_send_once(const http::Outcome& outcome, std::string_view target);
// An answer as status and body; a body over kMaxAnswerBody bytes or not
// UTF-8 becomes the empty text (the status stays).
inline constexpr std::size_t kMaxAnswerBody = 10 * 1024 * 1024;
BridgeAnswer bridge_answer_of(const http::Response& response);

// One authorised request; a 401 refreshes the session once and repeats.
// With an expected session the repeat happens only when session.json still
// belongs to that account and holds the new token.
Result<BridgeAnswer> bridge_send_with_session(std::string_view method, std::string_view url,
                                              const std::optional<nlohmann::json>& body, bool send_device,
                                              std::string_view token,
                                              const std::optional<BridgeSessionFields>& expected = std::nullopt,
                                              const http::Client* client = nullptr);

// The common JSON call: the answer's JSON ({"ok": true} for an empty 2xx
// body), or one error text.
Result<nlohmann::json> bridge_json_call(std::string_view method, std::string_view url,
                                        const std::optional<nlohmann::json>& body, bool send_device);

// {"status": n, "body": JSON ({} when not JSON)} for the window, any status.
Result<nlohmann::json> bridge_call_status_body(std::string_view method, std::string_view url,
                                               const std::optional<nlohmann::json>& body);

// A GET with the session token and a time-out; answers below 400 unchanged.
Result<http::Response> bridge_get_with_session(std::string_view url, int timeout_sec);

// Error mapping.
std::string bridge_error_message(int status, std::string_view body);
std::optional<std::string> bridge_error_text(std::string_view body);

// GET of an agent list with the token (30 s), and its failure text.
http::Outcome bridge_agents_request(std::string_view url, std::string_view token);
std::string bridge_agents_error(const http::Outcome& outcome, std::string_view url);
http::Outcome bridge_get_request(std::string_view url, std::string_view token, int timeout_sec);
std::string bridge_get_error(const http::Outcome& outcome, std::string_view url);

// Fixed texts.
std::string bridge_non_json_error(std::string_view reader_error);
std::string session_expired_error();
std::string refresh_non_json_error(std::string_view reader_error);
std::string refresh_no_token_error();

}  // namespace novra::bridge
