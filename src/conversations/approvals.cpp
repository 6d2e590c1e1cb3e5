/*
 * Reads or decides one confirmation and answers it as {"status", "body"}. The request goes either
 * to this computer's own bridge with its owner key, or to the bridge of the signed-in session
 * under the account-change guards.
 */
#include "conversations/approvals.hpp"

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/guarded_calls.hpp"
#include "bridge/own_bridge.hpp"
#include "bridge/text_util.hpp"
#include "model/json_reader.hpp"

namespace novra::conversations {

using json = nlohmann::json;

namespace {

// A body that is not valid JSON becomes an empty object, so the status still reaches the page.
json status_body(const bridge::BridgeAnswer& answer) {
  auto parsed = model::parse_json(answer.body);
  return json{{"status", answer.status}, {"body", parsed ? *parsed : json::object()}};
}

}  // namespace

std::string confirmation_url(std::string_view base, std::string_view id, std::string_view suffix) {
  return bridge::trim_trailing_slashes(base) + "/api/confirmations/" + bridge::percent_encode_segment(id) +
         std::string(suffix);
}

// Whenever office_local_ready yields a bridge, that bridge is used with a 30 s timeout and the
// session path is never reached. On the session path the operation scope opens before the session
// is loaded, and the account is checked after the load and before the call.
Result<json> confirmation_call(std::string_view method, std::string_view id, std::string_view suffix,
                               const std::optional<json>& body) {
  // With nobody signed in, this computer's own bridge is asked with the
  // owner key (when this computer hosts one).
  if (auto own = TRY(bridge::office_local_ready())) {
    auto answer = TRY(bridge::own_bridge_request(std::string(method), confirmation_url(own->base_url, id, suffix),
                                                 body, own->owner_key, std::chrono::seconds(30)));
    return status_body(answer);
  }
  bridge::OperationScope scope;
  auto session = TRY(bridge::session_for_operation());
  TRY_STATUS(bridge::ensure_account_unchanged());
  return bridge::bridge_call_status_body(method, confirmation_url(session.bridge_url, id, suffix), body);
}

Result<json> bridge_confirm_state(const std::string& id) { return confirmation_call("GET", id, "", std::nullopt); }

// The decision is posted as {"allow": true|false} to ".../decide".
Result<json> bridge_confirm_decide(const std::string& id, bool allow) {
  return confirmation_call("POST", id, "/decide", json{{"allow", allow}});
}

}  // namespace novra::conversations
