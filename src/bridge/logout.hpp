// Signing the window out of its bridge, and the status of the stored sign-in.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::bridge {

// Command bodies.
Status bridge_logout();
Result<bool> bridge_logout_refused();
Result<nlohmann::json> bridge_session_status();

// The sign-out itself (called under login_lock()): tells the bridge in the
// background, ends the ZURA sign-in, strips secrets from prefs.json, advances
// the account generation, deletes session.json, sets the conversations and
// the agent list aside and leaves an empty list.
Status bridge_logout_session();

// Seconds since 1970 of an RFC 3339 date-time ("T", "t" or a space between
// date and time), or nullopt.
std::optional<long long> parse_rfc3339(std::string_view text);

}  // namespace novra::bridge
