#include "turns/record_json.hpp"

#include <nlohmann/json.hpp>

namespace novra::turns {

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<Message>> read_messages_text(std::string_view text) { return model::read_message_list(text); }

std::string write_messages_file(const std::vector<Message>& messages) {
  return model::serialize_message_list_pretty(messages);
}

std::string message_json(const Message& message) { return model::serialize_message(message); }

std::string messages_json(const std::vector<Message>& messages) { return model::serialize_message_list(messages); }

std::string attachments_json(const std::vector<Attachment>& attachments) {
  std::string out = "[";
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    if (i) out += ",";
    out += model::serialize_attachment(attachments[i]);
  }
  return out + "]";
}

}  // namespace novra::turns
