// The window's one road to the office: a request of the office's allowed
// list, passed through to the bridge that holds the office, its answer
// handed back whatever its status.
//
// What a caller can rely on:
// - a request outside the list is refused before anything is read or sent;
// - with nobody signed in and host mode's bridge ready, the request goes to
//   that bridge with the owner key; otherwise to the signed-in bridge with
//   the session token, under the account guard (an account change before
//   the request sends nothing), and a 401 is followed by one refresh and one
//   repeat only while session.json still belongs to the same account;
// - every HTTP answer is a result, 4xx and 5xx included; only a request
//   that got no answer is an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::office {

// {"badBody"?, "body", "status"}: the body parsed as JSON; {} for a blank
// body; {} and "badBody": true for a body that is neither.
nlohmann::json office_response(int status, std::string_view body);

Result<nlohmann::json> office_call(const std::string& method, const std::string& path,
                                   const std::optional<nlohmann::json>& body);

}  // namespace novra::office
