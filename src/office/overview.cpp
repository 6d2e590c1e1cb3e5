/*
 * Each function makes one guarded_session_call on a fixed /api path of the signed-in bridge and
 * returns its result unchanged; only bridge_activity builds a query, e.g. limit 20 and hours 24
 * give "/api/activity?limit=20&hours=24".
 */
#include "office/overview.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "bridge/guarded_calls.hpp"


namespace novra::office {

using json = nlohmann::json;
using bridge::guarded_session_call;

Result<json> bridge_get_prefs() { return guarded_session_call("GET", "/api/prefs", std::nullopt, false); }

Result<json> bridge_put_prefs(const json& prefs) { return guarded_session_call("PUT", "/api/prefs", prefs, false); }

Result<json> bridge_dashboard() { return guarded_session_call("GET", "/api/dashboard", std::nullopt, false); }

Result<json> bridge_activity(std::uint32_t limit, std::uint32_t hours) {
  return guarded_session_call("GET", "/api/activity?limit=" + std::to_string(limit) + "&hours=" + std::to_string(hours),
                              std::nullopt, false);
}

}  // namespace novra::office
