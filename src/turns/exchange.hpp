// One exchange in a conversation's history: the user's message, recorded
// before the agent is asked, and the agent's reply, recorded when it has
// come. Every road that talks to an agent records through here (the
// streamed turn, the one-shot command, the file deliveries and the phone's
// send), each record one change_history of the conversation.
//
// The rule for repeats, by the message's id:
// - a user's message with an id (its mid: the clientMsgId the window or the
//   phone gave it) is not recorded again while one of the newest 50 stored
//   messages carries that id;
// - a user's message without an id (the file deliveries record none) is not
//   recorded again when the newest stored message is the same user message
//   of the same minute (same_user_message); a road whose senders have always
//   seen every such message stored asks for IdlessRepeat::kNever;
// - a reply with the server's stamp (its serverTs) is not recorded again
//   when an agent's message with that stamp is stored: a server that
//   remembers a message answers its repeat with the same reply and stamp.
// Whether the agent runs again for a repeat is not decided here (the
// duplicate-send protection of sent_cache.hpp does that).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "turns/records.hpp"

namespace novra::turns {

// How a user's message without an id is known as a repeat.
enum class IdlessRepeat {
  kNewestSameMinute,  // the newest stored message is the same user message
  kNever,             // it never is: every such message is recorded
};

// The user's message as stored: role "user", the text as sent, `ts`, the
// attached files, the mid when there is one; no serverTs, no kind.
Message user_message(std::string text, std::vector<Attachment> attachments, std::optional<std::string> mid,
                     std::string ts);

// The agent's reply as stored: role "agent", the text, `ts`, the reply
// files, serverTs the server's stamp without white space at both ends when
// that is not empty; no mid, no kind.
Message reply_message(std::string text, std::vector<Attachment> attachments, std::string_view server_stamp,
                      std::string ts);

// Appends the user's message unless it is a repeat. True when it was
// recorded, false for a repeat (nothing written). Errors: the history
// store's; a history that cannot be read is left as it is.
Result<bool> record_user_message(std::string_view key, Message message,
                                 IdlessRepeat idless = IdlessRepeat::kNewestSameMinute);

// Appends the agent's reply unless it is a repeat. True when it was
// recorded, false for a repeat. Errors: the history store's (a road whose
// reply has reached the user already answers all the same).
Result<bool> record_reply(std::string_view key, Message reply);

}  // namespace novra::turns
