// The JSON forms of the turn records (history files, command arguments and
// results, event payloads). The one place that spells them out, so that the
// model's field tables can take over without touching the callers.
//
// Writers keep each record's key order and leave unset optional keys out.
// Readers accept exactly the JSON types of the fields; their errors name the
// field ("missing field `role`", "invalid type: ..., expected a string").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "turns/records.hpp"

namespace novra::turns {

// ---- history files ----
// A whole history file: one JSON array of messages.
Result<std::vector<Message>> read_messages_text(std::string_view text);
// Indented by two spaces, no final line break.
std::string write_messages_file(const std::vector<Message>& messages);

// ---- compact forms (results and payloads) ----
std::string message_json(const Message& message);
std::string messages_json(const std::vector<Message>& messages);
std::string attachments_json(const std::vector<Attachment>& attachments);

// ---- values (command arguments) ----
Result<Attachment> read_attachment_value(const nlohmann::json& value);
Result<std::vector<Attachment>> read_attachments_value(const nlohmann::json& value);

// ---- agents.json ----
Result<std::vector<Agent>> read_agents_text(std::string_view text);
Result<Agent> read_agent_value(const nlohmann::json& value);

// A JSON string literal of `text` (quotes included); invalid UTF-8 replaced.
std::string json_string(std::string_view text);

}  // namespace novra::turns
