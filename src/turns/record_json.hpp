// The JSON texts of the turn records, through the model's readers and
// writers, in the shapes the turn code needs them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "turns/records.hpp"

namespace novra::turns {

// A whole history file (indented) and its reader. A history of some
// megabytes is read and written in parts at once, each on a thread of its
// own. With `compact`, the reader also gives the messages' compact text
// (messages_json) in pieces, each made while its messages were fresh in
// memory: join_compact puts them together, best after the file's text has
// been let go (an 87 MB history would otherwise hold both at once).
Result<std::vector<Message>> read_messages_text(std::string_view text,
                                                std::vector<std::string>* compact = nullptr);
std::string join_compact(std::vector<std::string>& pieces);
std::string write_messages_file(const std::vector<Message>& messages);
// The same, and where each message's entry begins in it (see
// model::serialize_message_list_pretty).
std::string write_messages_file(const std::vector<Message>& messages, std::vector<std::size_t>& starts);

// Compact forms (results and payloads).
std::string messages_json(const std::vector<Message>& messages);

// A JSON string literal of `text` (quotes included); invalid UTF-8 replaced.
std::string json_string(std::string_view text);

}  // namespace novra::turns
