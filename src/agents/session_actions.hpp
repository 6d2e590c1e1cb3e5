// The older control command: it touches no agent process, only what this
// computer keeps about the agent's conversation: the session file (deleted
// by "stop" and "restart", shown by "hibernate") and the chat history (the
// last six messages for "logs").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/message.hpp"
#include "result.hpp"

namespace novra::agents {

// Reads one conversation's history by its key (the agent id here).
using HistoryLoader = std::function<Result<std::vector<model::Message>>(std::string_view key)>;

Result<std::string> agent_control(const std::string& agent_id, const std::string& action,
                                  const HistoryLoader& load_history);

}  // namespace novra::agents
