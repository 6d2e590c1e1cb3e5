// Session refresh: a new session token for one the bridge answered 401 to.
// One refresh at a time for the whole process (under SESSION_LOCK); a
// refresh that another thread already made is recognised and its token
// handed back without a request; a session that changed meanwhile is never
// overwritten; refresh tokens the bridge refused are remembered (as SHA-256
// digests) so that the sign-out can tell a refused session from a live one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::bridge {

Result<std::string> refresh_bridge_session(const std::string& refused_token);

void remember_refused_refresh_token(std::string_view refresh_token);
bool take_refused_refresh_token(std::string_view refresh_token);

// The texts of "refreshedFrom" (empty when missing or not an array).
std::vector<std::string> session_refreshed_from(const nlohmann::json& session);

// A new window session with the owner key of this computer's own bridge,
// when the session's bridge is that bridge.
Result<nlohmann::json> renew_own_bridge_window_session(std::string_view bridge_url);

#ifdef NOVRA_TEST_HOOKS
void testing_forget_refused_tokens();
#endif

}  // namespace novra::bridge
