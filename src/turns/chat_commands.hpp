// The bodies of the chat commands that read and change a local history:
// get_history, get_live_stream (live_state), delete_chat_message. Clearing
// lives with the bridge conversations, which also tell the bridge. Results
// are JSON text; errors Russian texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"

namespace novra::turns {

// The messages as a compact JSON array; the errors of load_history.
Result<std::string> get_history(const std::string& agent_id, const std::optional<std::string>& topic);

// Removes entry `index` when it still has this role and text.
// "Сообщение не найдено (история изменилась)", "Сообщение
// рассинхронизировано — обновите чат", and the history's errors.
Status delete_chat_message(const std::string& agent_id, const std::optional<std::string>& topic,
                           std::uint64_t index, const std::string& role, const std::string& text);

}  // namespace novra::turns
