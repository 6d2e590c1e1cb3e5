// Chat messages as the history files keep them, their attachments, and the
// answer of the one-shot send commands.
//
// history/<stem>.json is an indented array of Message (oldest first);
// get_history answers the compact array; the phone API answers the same
// records as free objects (keys in byte order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::model {

template <class R>
class RecordSpec;

struct Attachment {
  std::string kind;  // "image", "audio", "document" as the file store writes
  std::string path;
  std::string name;
  std::string mime;
  std::optional<std::uint64_t> durationMs;  // written only when set (0 too)
  bool operator==(const Attachment&) const = default;
};

struct Message {
  std::string role;  // "user" / "agent" as the application writes
  std::string text;
  std::string ts;    // "%Y-%m-%d %H:%M" local time as shown
  std::vector<Attachment> attachments;  // always written, [] when empty
  std::optional<std::string> mid;       // the rest: written only when set
  std::optional<std::string> serverTs;
  std::optional<std::string> kind;
  bool operator==(const Message&) const = default;
};

// The answer of send_message, send_file_to_agent and send_files_to_agent:
// the saved reply followed by the agent server's raw timestamps (written
// also when empty). Written only.
struct SendReply {
  Message message;
  std::string userRawTs;
  std::string rawTs;
};

const RecordSpec<Attachment>& spec_of(const Attachment*);
const RecordSpec<Message>& spec_of(const Message*);

// ---- Message ----
std::string serialize_message(const Message& m);
std::string serialize_message_pretty(const Message& m);
nlohmann::json serialize_message_api(const Message& m);
// A whole history: the file (indented) and get_history (compact). Equal
// histories give byte-equal compact texts.
std::string serialize_message_list(const std::vector<Message>& list);
// The compact text of list[from, to) as an array of its own, in a string with
// room for at least `room` bytes (for a caller that adds to it).
std::string serialize_message_list(const std::vector<Message>& list, std::size_t from, std::size_t to,
                                   std::size_t room = 0);
std::string serialize_message_list_pretty(const std::vector<Message>& list);
// The indented text of list[from, to) as an array of its own, and in
// `starts` where each message's entry begins in it (at the line break, or
// the comma, before it), in a string with room for at least `room` bytes.
// The text of a whole list is its first entries' text up to one entry's
// start, a comma, and the rest's text without its "[": so a history whose
// end changed is written without writing its beginning again, and a long
// one can be written in parts.
std::string serialize_message_list_pretty(const std::vector<Message>& list, std::size_t from, std::size_t to,
                                          std::vector<std::size_t>& starts, std::size_t room = 0);
// The phone API's history answer: an array of free objects.
nlohmann::json serialize_message_list_api(const std::vector<Message>& list);
Result<Message> deserialize_message(std::string_view text);
Result<std::vector<Message>> read_message_list(std::string_view text);
std::string serialize_bridge_message(const SendReply& r);
inline Message clone_message(const Message& m) { return m; }
std::optional<std::size_t> message_field_index(std::string_view key);

// ---- Attachment ----
std::string serialize_attachment(const Attachment& a);
std::string serialize_attachment_pretty(const Attachment& a);
nlohmann::json serialize_attachment_api(const Attachment& a);
inline std::string attachment_to_json(const Attachment& a) { return serialize_attachment(a); }
Result<Attachment> deserialize_attachment(std::string_view text);
Result<std::vector<Attachment>> read_attachment_list(std::string_view text);
// Command arguments: one attachment (object, or array handed to _seq), or an
// array of them (each an object or an array).
Result<Attachment> deserialize_attachment_value(const nlohmann::json& v);
Result<Attachment> deserialize_attachment_value_seq(const nlohmann::json& v);
Result<std::vector<Attachment>> deserialize_attachments_value(const nlohmann::json& v);
// The optional `attachments` argument of chat_stream and send_message:
// absent (nullptr) or null gives no attachments, an array is read as above,
// anything else is "invalid type: …, expected a sequence".
Result<std::vector<Attachment>> optional_attachments_argument(const nlohmann::json* v);
inline Attachment clone_attachment(const Attachment& a) { return a; }
std::optional<std::size_t> attachment_field_index(std::string_view key);

}  // namespace novra::model
