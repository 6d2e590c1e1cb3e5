// The payloads of the turn events ("chat-status", "chat-delta", "chat-reset",
// "chat-inserted", "chat-saved", "chat-done") and of the bridge stream events
// ("bridge-live", "bridge-workspace"). All are only written, compact, keys in
// the order below; every turn payload carries the window's reqId so that a
// window keeps only its own events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/message.hpp"

namespace novra::model {

template <class R>
class RecordSpec;

struct ChatDeltaPayload {
  std::string reqId;
  std::string agentId;
  std::string delta;  // appended to what the window shows for the turn
  bool operator==(const ChatDeltaPayload&) const = default;
};

// status: "thinking", "writing", "composing" or "tool". tool and phase are
// left out when unset (a start-of-turn status carries neither).
struct ChatStatusPayload {
  std::string reqId;
  std::string agentId;
  std::string status;
  std::optional<std::string> tool;
  std::optional<std::string> phase;
  bool operator==(const ChatStatusPayload&) const = default;
};

// The payload of both "chat-reset" and "chat-inserted".
struct ChatResetPayload {
  std::string reqId;
  std::string agentId;
  bool operator==(const ChatResetPayload&) const = default;
};

struct ChatSavedPayload {
  std::string reqId;
  std::string agentId;
  std::string userMsgTs;  // ts of the stored user message
  bool operator==(const ChatSavedPayload&) const = default;
};

// The final record of a turn: sent as "chat-done" (more than once) and kept
// for chat_turn_result. Every key but sessionId is always written.
struct ChatDonePayload {
  std::string reqId;
  std::string agentId;
  std::string fullText;  // the reply, or the error text when isError
  std::optional<std::string> sessionId;
  bool isError = false;
  std::vector<Attachment> attachments;  // "[]" when none
  std::string userMsgTs;                // "" when no user message was stored
  std::string msgTs;                    // "" when no reply was stored
  bool dropped = false;
  bool inserted = false;
  bool interrupted = false;
  bool operator==(const ChatDonePayload&) const = default;
};

// One frame of a bridge live or workspace stream.
struct LiveFramePayload {
  std::string sub;    // "<agent>|<topic>" (topic may be empty), or "@workspace"
  std::string kind;   // "open" or "frame"
  std::string block;  // the received event text, unparsed; "" for "open"
  bool operator==(const LiveFramePayload&) const = default;
};

const RecordSpec<ChatDeltaPayload>& spec_of(const ChatDeltaPayload*);
const RecordSpec<ChatStatusPayload>& spec_of(const ChatStatusPayload*);
const RecordSpec<ChatResetPayload>& spec_of(const ChatResetPayload*);
const RecordSpec<ChatSavedPayload>& spec_of(const ChatSavedPayload*);
const RecordSpec<ChatDonePayload>& spec_of(const ChatDonePayload*);
const RecordSpec<LiveFramePayload>& spec_of(const LiveFramePayload*);

std::string serialize_chat_delta(const ChatDeltaPayload& p);
std::string serialize_chat_status(const ChatStatusPayload& p);
std::string serialize_chat_reset(const ChatResetPayload& p);
std::string serialize_chat_saved(const ChatSavedPayload& p);
std::string serialize_chat_done(const ChatDonePayload& p);
std::string serialize_live_frame(const LiveFramePayload& p);

// The result of chat_turn_result: "null" when no final record is kept.
std::string serialize_chat_turn_result(const std::optional<ChatDonePayload>& p);

// A deep copy; the kept record itself is never handed out.
inline ChatDonePayload clone_chat_turn(const ChatDonePayload& p) { return p; }

}  // namespace novra::model
