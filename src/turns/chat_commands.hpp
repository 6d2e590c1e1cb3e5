// The bodies of the chat commands that read and change a local history:
// get_history and get_live_stream (live_state). Clearing and deleting
// messages live with the bridge conversations, which also tell the bridge.
// Results are JSON text; errors Russian texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"

namespace novra::turns {

// The messages as a compact JSON array; the errors of load_history.
Result<std::string> get_history(const std::string& agent_id, const std::optional<std::string>& topic);

}  // namespace novra::turns
