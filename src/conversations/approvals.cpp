#include "conversations/approvals.hpp"

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/text_util.hpp"
#include "conversations/bridge_calls.hpp"
#include "turns/turn_keys.hpp"

namespace novra::conversations {

using json = nlohmann::json;

namespace {

json status_body(const bridge::BridgeAnswer& answer) {
  auto parsed = bridge::parse_json_text(answer.body);
  return json{{"status", answer.status}, {"body", parsed ? *parsed : json::object()}};
}

// This computer's own bridge, asked with the owner key when nobody is
// signed in; nullopt when this computer hosts no bridge.
std::optional<Result<json>> ask_own_bridge(std::string_view method, std::string_view id, std::string_view suffix,
                                           const std::optional<json>& body) {
  bridge::OwnerAccess access = bridge::host_owner_access();
  switch (access.kind) {
    case bridge::OwnerAccessKind::None:
      return std::nullopt;
    case bridge::OwnerAccessKind::NotYet:
      return Result<json>(fail(turns::kOfficeStarting));
    case bridge::OwnerAccessKind::Access:
      break;
  }
  std::optional<std::string> text;
  if (body) text = body->dump();
  auto answer = turns::own_bridge_request(std::string(method), confirmation_url(access.base_url, id, suffix),
                                          std::move(text), access.key, std::chrono::seconds(30));
  if (!answer) return Result<json>(fail(answer.error()));
  return Result<json>(status_body(bridge::bridge_answer_of(*answer)));
}

}  // namespace

std::string confirmation_url(std::string_view base, std::string_view id, std::string_view suffix) {
  return bridge::trim_trailing_slashes(base) + "/api/confirmations/" + bridge::percent_encode_segment(id) +
         std::string(suffix);
}

Result<json> confirmation_call(std::string_view method, std::string_view id, std::string_view suffix,
                               const std::optional<json>& body) {
  if (!bridge::bridge_session_stored())
    if (auto own = ask_own_bridge(method, id, suffix, body)) return std::move(*own);
  bridge::OperationScope scope;
  auto session = TRY(session_for_operation());
  TRY_STATUS(bridge::ensure_account_unchanged());
  return bridge::bridge_call_status_body(method, confirmation_url(session.bridge_url, id, suffix), body);
}

Result<json> bridge_confirm_state(const std::string& id) { return confirmation_call("GET", id, "", std::nullopt); }

Result<json> bridge_confirm_decide(const std::string& id, bool allow) {
  return confirmation_call("POST", id, "/decide", json{{"allow", allow}});
}

}  // namespace novra::conversations
