/*
 * Forwards reaction listing, adding and removing, and the raw history read, to the bridge's agent
 * service through agent_service_call with a method, the service name and the optional topic,
 * returning the answer unchanged. Add and remove send the same body and differ only in the method.
 */
#include "conversations/reactions.hpp"

#include <nlohmann/json.hpp>

#include "bridge/guarded_calls.hpp"

namespace novra::conversations {

using json = nlohmann::json;

namespace {

// Shared by add and remove, so both name the reaction with the same fields.
json reaction_body(const std::string& message_id, const std::string& emoji) {
  return json{{"emoji", emoji}, {"id", message_id}};
}

}  // namespace

Result<json> bridge_reactions_list(const std::string& agent_id, const std::optional<std::string>& topic_id) {
  return bridge::agent_service_call(agent_id, "GET", "reactions", topic_id, std::nullopt);
}

Result<json> bridge_reaction_add(const std::string& agent_id, const std::optional<std::string>& topic_id,
                                 const std::string& message_id, const std::string& emoji) {
  return bridge::agent_service_call(agent_id, "POST", "reactions", topic_id, reaction_body(message_id, emoji));
}

Result<json> bridge_reaction_remove(const std::string& agent_id, const std::optional<std::string>& topic_id,
                                    const std::string& message_id, const std::string& emoji) {
  return bridge::agent_service_call(agent_id, "DELETE", "reactions", topic_id, reaction_body(message_id, emoji));
}

Result<json> bridge_raw_history(const std::string& agent_id, const std::optional<std::string>& topic_id) {
  return bridge::agent_service_call(agent_id, "GET", "history", topic_id, std::nullopt);
}

}  // namespace novra::conversations
