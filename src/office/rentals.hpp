// The showcase rentals of the signed-in account (agents hired by the month).
// Unlike the other account calls, the bridge's refusals become codes that
// the window tests: "LOGIN_REQUIRED" (the whole text), "SHOWCASE_OFF:",
// "SHOWCASE_CONFLICT:" and "CONSENT_REQUIRED:" followed by a cause. An
// expired session is refreshed once, and only when session.json holds a
// refresh token; a failed refresh shows only "LOGIN_REQUIRED".
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::office {

// The error text of a refused rentals answer (status 400 or more).
std::string rentals_error(int status, std::string_view body);

Result<nlohmann::json> bridge_rentals();

}  // namespace novra::office
