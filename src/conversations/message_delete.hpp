// Deleting one message of a conversation, here and from another device.
//
// The message leaves the local history at once. A deletion made here is
// also sent to the bridge for a bridge agent; when the bridge does not
// confirm it (or the agent is no bridge agent) the message goes on the
// conversation's skip list, so that the next synchronisation does not bring
// it back. A deletion reported by the live stream (made on another device)
// always leaves a skip-list entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"

namespace novra::conversations {

// Removes entry `index` when it still has this role and text, then tells the
// bridge. "Сообщение не найдено (история изменилась)", "Сообщение
// рассинхронизировано — обновите чат", the history's and the skip list's
// errors, and the account-change text when the account changed before the
// bridge was asked (the local deletion stays). The bridge's own failures
// are not errors.
Status delete_chat_message(const std::string& agent_id, const std::optional<std::string>& topic,
                           std::uint64_t index, const std::string& role, const std::string& text);

// Removes the newest local message that matches a deletion reported by the
// bridge (`role` in the bridge's form); true when one was removed.
Result<bool> apply_remote_delete(const std::string& agent_id, const std::optional<std::string>& topic,
                                 const std::string& role, const std::string& text,
                                 const std::optional<std::string>& ts);

// "agent" → "assistant", any other local role → "user"; and back:
// "assistant" → "agent", any other bridge role → "user".
std::string bridge_role_of(const std::string& local_role);
std::string local_role_of(const std::string& bridge_role);

}  // namespace novra::conversations
