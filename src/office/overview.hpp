// The signed-in user's documents on the bridge that only the window reads:
// its preferences (the layout of the agent list, written as a whole), the
// dashboard summary and the activity feed. One account call each on the
// signed-in bridge; the answers are handed back unchanged. The
// application's own prefs.json is a different thing and is not touched.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::office {

Result<nlohmann::json> bridge_get_prefs();
// Sends `prefs` as the body exactly as given (null, a number, an array ...).
Result<nlohmann::json> bridge_put_prefs(const nlohmann::json& prefs);
Result<nlohmann::json> bridge_dashboard();
// Both numbers go into the address in decimal, without default or bound.
Result<nlohmann::json> bridge_activity(std::uint32_t limit, std::uint32_t hours);

}  // namespace novra::office
