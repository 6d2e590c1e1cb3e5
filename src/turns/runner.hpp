// The streamed turn: `chat_stream` stores the user's message, starts one
// turn thread and answers the request id at once; the thread runs the turn
// and reports only through the turn events, ending in exactly one
// finish_turn.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "result.hpp"
#include "turns/records.hpp"

namespace novra::turns {

struct StreamedTurnArgs {
  std::string agentId;
  std::string text;
  std::optional<std::string> session;
  std::optional<std::string> topic;
  std::optional<std::vector<Attachment>> attachments;
  std::optional<std::string> reqId;
  std::optional<std::string> clientMsgId;
};

// The request id, or an error (nothing stored, no thread started): the
// agent list's error, "Агент '{}' не найден", the history's errors.
Result<std::string> chat_stream(platform::Shell& app, StreamedTurnArgs args);

// "STOP:" at the very start removed, and whether it was there.
std::pair<std::string, bool> strip_stop_prefix(std::string text);
// A leading "TRANSIENT:", then a leading "DROP:" removed; whether "DROP:" was.
std::pair<std::string, bool> strip_transient_and_drop(std::string text);

// Streamed turns whose thread has not ended yet.
int streamed_turns_running();

}  // namespace novra::turns
