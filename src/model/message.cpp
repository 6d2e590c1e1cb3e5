/*
 * Describes Attachment and Message to the generic record engine through field tables, and wraps
 * the engine's readers and writers per type. The history writers first estimate the text size with
 * room_for, so the string is reserved once. The ranged writers turn a slice [from, to) into an
 * array of its own, and the indented one also records where each entry starts so callers can
 * splice texts. The bridge reply is written as one object: the message's fields, then two extra
 * keys.
 */
#include "model/message.hpp"

#include <algorithm>

#include "model/record_engine.hpp"

namespace novra::model {

// Each entry ties a member to its JSON key with a read rule and, for optional members, a write
// rule. The function-local statics are built on the first call only, and every caller gets the
// same plan.
const RecordSpec<Attachment>& spec_of(const Attachment*) {
  static const Field<Attachment> fields[] = {
      field<&Attachment::kind>("kind", Read::required),
      field<&Attachment::path>("path", Read::required),
      field<&Attachment::name>("name", Read::required),
      field<&Attachment::mime>("mime", Read::required),
      field<&Attachment::durationMs>("durationMs", Read::defaulted, Write::skip_unset),
  };
  static const RecordSpec<Attachment> plan("Attachment", fields);
  return plan;
}

// attachments is defaulted on read but has no skip rule, so it is written even when empty.
const RecordSpec<Message>& spec_of(const Message*) {
  static const Field<Message> fields[] = {
      field<&Message::role>("role", Read::required),
      field<&Message::text>("text", Read::required),
      field<&Message::ts>("ts", Read::required),
      field<&Message::attachments>("attachments", Read::defaulted),
      field<&Message::mid>("mid", Read::defaulted, Write::skip_unset),
      field<&Message::serverTs>("serverTs", Read::defaulted, Write::skip_unset),
      field<&Message::kind>("kind", Read::defaulted, Write::skip_unset),
  };
  static const RecordSpec<Message> plan("Message", fields);
  return plan;
}

namespace {

// A little more than the text of a whole history will take, so that it is
// written into one allocation: grown by doubling, an 87 MB history would take
// fresh pages for every step and copy itself several times over.
std::size_t room_for(const std::vector<Message>& list, Style style, std::size_t from = 0,
                     std::size_t to = static_cast<std::size_t>(-1)) {
  // Only an estimate: callers use it as a reserve hint, so too small costs a regrowth, not wrong
  // text.
  const bool pretty = style == Style::pretty;
  // The two array brackets.
  std::size_t n = 2;
  for (std::size_t i = from; i < list.size() && i < to; ++i) {
    const Message& m = list[i];
    // Keys, quotes and separators; indentation when pretty.
    n += pretty ? 120 : 80;
    // Line breaks and quotes take two bytes once escaped.
    n += m.role.size() + m.text.size() + m.text.size() / 16 + m.ts.size();
    // Each optional that is set adds its length plus room for its key; unset ones add nothing,
    // matching their omission.
    for (const auto* o : {&m.mid, &m.serverTs, &m.kind})
      if (*o) n += (*o)->size() + (pretty ? 24 : 16);
    for (const auto& a : m.attachments)
      n += a.kind.size() + a.path.size() + a.name.size() + a.mime.size() + (pretty ? 160 : 80);
  }
  return n;
}

}  // namespace

// ---- Message ----
std::string serialize_message(const Message& m) { return write_text(m, Style::compact); }
std::string serialize_message_pretty(const Message& m) { return write_text(m, Style::pretty); }
nlohmann::json serialize_message_api(const Message& m) { return to_api(m); }
std::string serialize_message_list(const std::vector<Message>& list) {
  // The whole-list forms pass the estimate for every message to write_list_text.
  return write_list_text(list, Style::compact, room_for(list, Style::compact));
}
std::string serialize_message_list_pretty(const std::vector<Message>& list) {
  return write_list_text(list, Style::pretty, room_for(list, Style::pretty));
}
std::string serialize_message_list(const std::vector<Message>& list, std::size_t from, std::size_t to,
                                   std::size_t room) {
  std::string out;
  // The larger of the caller's room and this slice's estimate, so a caller that appends more still
  // avoids regrowth.
  out.reserve(std::max(room, room_for(list, Style::compact, from, to)));
  JsonWriter w(out, Style::compact);
  w.begin_array();
  // The loop stops at `to` or at the list's end, whichever comes first; from >= to gives "[]".
  for (std::size_t i = from; i < to && i < list.size(); ++i) write_record(w, list[i]);
  w.end_array();
  return out;
}
std::string serialize_message_list_pretty(const std::vector<Message>& list, std::size_t from, std::size_t to,
                                          std::vector<std::size_t>& starts, std::size_t room) {
  std::string out;
  out.reserve(std::max(room, room_for(list, Style::pretty, from, to)));
  JsonWriter w(out, Style::pretty);
  w.begin_array();
  for (std::size_t i = from; i < to && i < list.size(); ++i) {
    // The offset is taken before write_record appends anything for this entry, so it lands on the
    // separator written first. `starts` is appended to, not cleared, and its offsets count from
    // the start of this string.
    starts.push_back(out.size());
    write_record(w, list[i]);
  }
  w.end_array();
  return out;
}
nlohmann::json serialize_message_list_api(const std::vector<Message>& list) {
  return Codec<std::vector<Message>>::api(list);
}
Result<Message> deserialize_message(std::string_view text) { return read_text<Message>(text); }
Result<std::vector<Message>> read_message_list(std::string_view text) {
  return read_list_text<Message>(text);
}
// write_fields fills the object opened here, so userRawTs and rawTs sit beside the message's own
// keys, last and always present.
std::string serialize_bridge_message(const SendReply& r) {
  std::string out;
  JsonWriter w(out, Style::compact);
  w.begin_object();
  write_fields(w, r.message);
  w.key("userRawTs");
  w.string(r.userRawTs);
  w.key("rawTs");
  w.string(r.rawTs);
  w.end_object();
  return out;
}
std::optional<std::size_t> message_field_index(std::string_view key) {
  return field_index<Message>(key);
}

// ---- Attachment ----
std::string serialize_attachment(const Attachment& a) { return write_text(a, Style::compact); }
std::string serialize_attachment_pretty(const Attachment& a) { return write_text(a, Style::pretty); }
nlohmann::json serialize_attachment_api(const Attachment& a) { return to_api(a); }
Result<Attachment> deserialize_attachment(std::string_view text) {
  return read_text<Attachment>(text);
}
Result<std::vector<Attachment>> read_attachment_list(std::string_view text) {
  return read_list_text<Attachment>(text);
}
Result<Attachment> deserialize_attachment_value(const nlohmann::json& v) {
  return read_value<Attachment>(v);
}
Result<Attachment> deserialize_attachment_value_seq(const nlohmann::json& v) {
  return read_value_seq<Attachment>(v);
}
Result<std::vector<Attachment>> deserialize_attachments_value(const nlohmann::json& v) {
  return read_list_value<Attachment>(v);
}
// A missing argument and JSON null both mean no attachments; every other value goes to the list
// reader, which decides whether it is acceptable.
Result<std::vector<Attachment>> optional_attachments_argument(const nlohmann::json* v) {
  if (!v || v->is_null()) return std::vector<Attachment>{};
  return read_list_value<Attachment>(*v);
}
std::optional<std::size_t> attachment_field_index(std::string_view key) {
  return field_index<Attachment>(key);
}

}  // namespace novra::model
