/*
 * Returns the stored history for an agent and optional topic as JSON, keyed by `history_key`.
 */
#include "turns/chat_commands.hpp"

#include "turns/history.hpp"
#include "turns/record_json.hpp"

namespace novra::turns {

Result<std::string> get_history(const std::string& agent_id, const std::optional<std::string>& topic) {
  return history_json(history_key(agent_id, topic));
}

}  // namespace novra::turns
