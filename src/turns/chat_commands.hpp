// The bodies of the chat commands that read and change a local history:
// get_history, get_live_stream (live_state), clear_history, clear_chat,
// delete_chat_message. Results are JSON text; errors Russian texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"

namespace novra::turns {

// The messages as a compact JSON array; the errors of load_history.
Result<std::string> get_history(const std::string& agent_id, const std::optional<std::string>& topic);

// Deletes the history file of the agent's own conversation (no topic), when
// it exists. "Не удалось очистить историю: {}".
Status clear_history(const std::string& agent_id);

// Deletes the conversation's history file under its lock.
Status clear_chat(const std::string& agent_id, const std::optional<std::string>& topic);

// Removes entry `index` when it still has this role and text.
// "Сообщение не найдено (история изменилась)", "Сообщение
// рассинхронизировано — обновите чат", and the history's errors.
Status delete_chat_message(const std::string& agent_id, const std::optional<std::string>& topic,
                           std::uint64_t index, const std::string& role, const std::string& text);

}  // namespace novra::turns
