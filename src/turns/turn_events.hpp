// The events of a streamed turn ("chat-status", "chat-delta", "chat-reset",
// "chat-inserted", "chat-saved", "chat-done"), the end of a turn
// (`finish_turn`) and the kept results that `chat_turn_result` reads.
//
// What callers can rely on:
// - Every event goes to every window; payloads are compact JSON objects with
//   their keys in the fixed order of the payload records.
// - finish_turn removes the turn's live file (unless a newer turn of the
//   conversation owns it), keeps the result (at most 64, one per reqId, none
//   older than 7200 s), sends "chat-done", logs the outcome, and schedules
//   two repeats of "chat-done" 12 s and 35 s later on one timer queue.
// - shutdown_turn_events() drops the pending repeats, stops the queue's
//   thread and closes the event gate: from then on no turn emits, so the
//   windows' shell may go away. It is called when the application ends.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/turn_events.hpp"
#include "platform/shell.hpp"
#include "turns/records.hpp"

namespace novra::turns {

// What every emitter addresses its event with.
struct TurnEventTarget {
  platform::Shell& app;
  std::string reqId;
  std::string agentId;  // as the turn received it, a "/" part included
};

// The payload of "chat-done" and the result of chat_turn_result.
using model::ChatDonePayload;
std::string chat_done_json(const ChatDonePayload& payload);

void emit_chat_status(const TurnEventTarget& target, std::string_view status,
                      const std::optional<std::string>& tool);
// Status "thinking"/"composing" for those phases, else "tool"; the phase is sent as given.
void emit_chat_tool_status(const TurnEventTarget& target, std::string_view phase,
                           const std::optional<std::string>& tool);
void emit_chat_delta(const TurnEventTarget& target, std::string_view delta);
void emit_chat_reset(const TurnEventTarget& target);
void emit_chat_inserted(const TurnEventTarget& target);
// Stamps the stored user message with userMsgTs, then sends "chat-saved"
// (also when no message matched).
void emit_chat_saved(const TurnEventTarget& target, std::string_view history_key,
                     const std::optional<std::string>& mid, std::string_view text,
                     std::string_view user_msg_ts);

// The end of one turn's streamed text, shared by the HTTP road's callbacks.
struct StreamedText {
  std::mutex mu;
  std::string text;
};

// What a turn ends with.
struct TurnEnd {
  std::string fullText;
  std::optional<std::string> sessionId;
  bool isError = false;
  std::vector<Attachment> attachments;
  std::string userMsgTs;
  std::string msgTs;
  bool inserted = false;
  bool dropped = false;
  bool interrupted = false;
};
TurnEnd error_end(std::string text);

void finish_turn(const TurnEventTarget& target, std::string_view history_key,
                 const std::optional<std::string>& topic, TurnEnd end);

// The kept result of a reqId, or nullopt.
std::optional<ChatDonePayload> chat_turn_result(std::string_view req_id);

// Drops the pending "chat-done" repeats, stops their thread and stops every
// later turn event. Safe to call more than once.
void shutdown_turn_events();

#ifdef NOVRA_TEST_HOOKS
namespace turn_events_testing {
// Makes the repeats come after `first` and `second` instead of 12 s / 35 s.
void set_repeat_delays(std::chrono::milliseconds first, std::chrono::milliseconds second);
// Moves the kept results' clock forward (ages every kept result).
void age_results(std::chrono::seconds by);
void clear_results();
std::size_t pending_repeats();
// Opens the event gate again after shutdown_turn_events.
void reopen();
}  // namespace turn_events_testing
#endif

}  // namespace novra::turns
