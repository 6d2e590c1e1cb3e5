// Approval requests (confirmations): the bridge asks the user before an agent
// does something that needs consent; the window reads a request's state and
// sends allow or deny. Pass-throughs: {"status", "body"} for every answer.
//
// The signed-in bridge is asked when a sign-in exists; without one, a bridge
// that this computer hosts is asked directly with its owner key, so that
// approvals work on a hosting computer without a sign-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::conversations {

// "{base}/api/confirmations/{id}{suffix}" with the id as one encoded segment.
std::string confirmation_url(std::string_view base, std::string_view id, std::string_view suffix);

Result<nlohmann::json> confirmation_call(std::string_view method, std::string_view id, std::string_view suffix,
                                         const std::optional<nlohmann::json>& body);

Result<nlohmann::json> bridge_confirm_state(const std::string& id);
Result<nlohmann::json> bridge_confirm_decide(const std::string& id, bool allow);

}  // namespace novra::conversations
