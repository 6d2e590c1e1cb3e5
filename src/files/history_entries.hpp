// The conversation history around a file delivery: the user's message with
// its files is recorded before anything is sent, the agent's reply appended
// when it arrives, and a batch message that the agent's server turned away
// taken out again before the same files go one by one.
//
// Each operation is one read-modify-write of the history under that
// history's lock, and none is ever called while a request is running.
#pragma once

#include <string_view>
#include <vector>

#include "result.hpp"
#include "turns/records.hpp"

namespace novra::files {

// Appends {"user", text, local time, attachments} unless the history's last
// message is the same user message of this minute (a repeated send is
// recorded once). Errors: the history store's read and write texts.
Status history_add_user_message(std::string_view key, std::string_view text,
                                const std::vector<turns::Attachment>& attachments);

// Appends the message; a history that cannot be read or written is left as
// it was, silently: the reply has arrived and is answered all the same.
void history_append_message(std::string_view key, const turns::Message& message);

// Removes the newest user message with this text and these attachments
// (path and name position by position) that the bridge never stamped (no
// serverTs). Failures are swallowed.
void history_remove_unsent_user_message(std::string_view key, std::string_view text,
                                        const std::vector<turns::Attachment>& attachments);

}  // namespace novra::files
