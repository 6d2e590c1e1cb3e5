// The conversation history around a file delivery beyond the exchange
// itself (which turns/exchange.hpp records): a batch message that the
// agent's server turned away is taken out again before the same files go
// one by one.
//
// The operation is one change of the history under that history's lock,
// and is never called while a request is running.
#pragma once

#include <string_view>
#include <vector>

#include "turns/records.hpp"

namespace novra::files {

// Removes the newest user message with this text and these attachments
// (path and name position by position) that the bridge never stamped (no
// serverTs). Failures are swallowed.
void history_remove_unsent_user_message(std::string_view key, std::string_view text,
                                        const std::vector<turns::Attachment>& attachments);

}  // namespace novra::files
