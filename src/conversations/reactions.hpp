// Reactions on the messages of a bridge conversation and the conversation's
// history as the bridge stores it. Pass-throughs: every answer, whatever its
// status, is {"status", "body"} for the window; only a missing answer (no
// session, no connection, no ZURA sign-in) is an error.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::conversations {

Result<nlohmann::json> bridge_reactions_list(const std::string& agent_id, const std::optional<std::string>& topic_id);
Result<nlohmann::json> bridge_reaction_add(const std::string& agent_id, const std::optional<std::string>& topic_id,
                                           const std::string& message_id, const std::string& emoji);
Result<nlohmann::json> bridge_reaction_remove(const std::string& agent_id,
                                              const std::optional<std::string>& topic_id,
                                              const std::string& message_id, const std::string& emoji);
Result<nlohmann::json> bridge_raw_history(const std::string& agent_id, const std::optional<std::string>& topic_id);

}  // namespace novra::conversations
