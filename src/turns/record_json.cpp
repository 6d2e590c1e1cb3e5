#include "turns/record_json.hpp"

#include <nlohmann/json.hpp>

namespace novra::turns {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

std::string dump(const ordered& v, int indent = -1) {
  return v.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string type_word(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "number " + v.dump();
  }
}

std::string invalid(const json& v, std::string_view expected) {
  return "invalid type: " + type_word(v) + ", expected " + std::string(expected);
}

Status read_string(const json& obj, const char* key, std::string& out, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return fail(std::string("missing field `") + key + "`");
    return {};
  }
  if (!it->is_string()) return fail(invalid(*it, "a string"));
  out = it->get<std::string>();
  return {};
}

Status read_opt_string(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(invalid(*it, "a string"));
  out = it->get<std::string>();
  return {};
}

template <class T>
Status read_opt_unsigned(const json& obj, const char* key, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return fail(invalid(*it, "an unsigned integer"));
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0)
    return fail("invalid value: " + it->dump() + ", expected an unsigned integer");
  auto u = it->get<std::uint64_t>();
  if (u > std::numeric_limits<T>::max())
    return fail("invalid value: " + it->dump() + ", expected a smaller number");
  out = static_cast<T>(u);
  return {};
}

ordered attachment_ordered(const Attachment& a) {
  ordered o = ordered::object();
  o["kind"] = a.kind;
  o["path"] = a.path;
  o["name"] = a.name;
  o["mime"] = a.mime;
  if (a.durationMs) o["durationMs"] = *a.durationMs;
  return o;
}

ordered attachments_ordered(const std::vector<Attachment>& list) {
  ordered arr = ordered::array();
  for (const auto& a : list) arr.push_back(attachment_ordered(a));
  return arr;
}

ordered message_ordered(const Message& m) {
  ordered o = ordered::object();
  o["role"] = m.role;
  o["text"] = m.text;
  o["ts"] = m.ts;
  o["attachments"] = attachments_ordered(m.attachments);
  if (m.mid) o["mid"] = *m.mid;
  if (m.serverTs) o["serverTs"] = *m.serverTs;
  if (m.kind) o["kind"] = *m.kind;
  return o;
}

Result<Message> read_message_value(const json& v) {
  if (!v.is_object()) return fail(invalid(v, "struct Message"));
  Message m;
  TRY_STATUS(read_string(v, "role", m.role, true));
  TRY_STATUS(read_string(v, "text", m.text, true));
  TRY_STATUS(read_string(v, "ts", m.ts, false));
  if (auto it = v.find("attachments"); it != v.end() && !it->is_null())
    m.attachments = TRY(read_attachments_value(*it));
  TRY_STATUS(read_opt_string(v, "mid", m.mid));
  TRY_STATUS(read_opt_string(v, "serverTs", m.serverTs));
  TRY_STATUS(read_opt_string(v, "kind", m.kind));
  return m;
}

Result<json> parse(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return fail(what);
  }
}

}  // namespace

std::string json_string(std::string_view text) { return dump(ordered(std::string(text))); }

Result<std::vector<Message>> read_messages_text(std::string_view text) {
  json v = TRY(parse(text));
  if (!v.is_array()) return fail(invalid(v, "a sequence"));
  std::vector<Message> out;
  out.reserve(v.size());
  for (const auto& element : v) out.push_back(TRY(read_message_value(element)));
  return out;
}

std::string write_messages_file(const std::vector<Message>& messages) {
  ordered arr = ordered::array();
  for (const auto& m : messages) arr.push_back(message_ordered(m));
  return dump(arr, 2);
}

std::string message_json(const Message& message) { return dump(message_ordered(message)); }

std::string messages_json(const std::vector<Message>& messages) {
  ordered arr = ordered::array();
  for (const auto& m : messages) arr.push_back(message_ordered(m));
  return dump(arr);
}

std::string attachments_json(const std::vector<Attachment>& attachments) {
  return dump(attachments_ordered(attachments));
}

Result<Attachment> read_attachment_value(const json& v) {
  if (!v.is_object()) return fail(invalid(v, "struct Attachment"));
  Attachment a;
  TRY_STATUS(read_string(v, "kind", a.kind, true));
  TRY_STATUS(read_string(v, "path", a.path, true));
  TRY_STATUS(read_string(v, "name", a.name, true));
  TRY_STATUS(read_string(v, "mime", a.mime, true));
  TRY_STATUS(read_opt_unsigned(v, "durationMs", a.durationMs));
  return a;
}

Result<std::vector<Attachment>> read_attachments_value(const json& v) {
  if (!v.is_array()) return fail(invalid(v, "a sequence"));
  std::vector<Attachment> out;
  for (const auto& element : v) out.push_back(TRY(read_attachment_value(element)));
  return out;
}

Result<Agent> read_agent_value(const json& v) {
  if (!v.is_object()) return fail(invalid(v, "struct Agent"));
  Agent a;
  TRY_STATUS(read_string(v, "id", a.id, true));
  TRY_STATUS(read_string(v, "name", a.name, false));
  TRY_STATUS(read_string(v, "model", a.model, false));
  TRY_STATUS(read_opt_string(v, "apiBaseUrl", a.apiBaseUrl));
  TRY_STATUS(read_opt_string(v, "apiKeyFile", a.apiKeyFile));
  auto c = v.find("connector");
  if (c == v.end()) return fail("missing field `connector`");
  if (!c->is_object()) return fail(invalid(*c, "struct Connector"));
  Connector& k = a.connector;
  TRY_STATUS(read_string(*c, "kind", k.kind, true));
  TRY_STATUS(read_opt_string(*c, "configDir", k.configDir));
  TRY_STATUS(read_opt_string(*c, "host", k.host));
  TRY_STATUS(read_opt_unsigned(*c, "port", k.port));
  TRY_STATUS(read_opt_string(*c, "user", k.user));
  TRY_STATUS(read_opt_string(*c, "keyPath", k.keyPath));
  TRY_STATUS(read_opt_string(*c, "url", k.url));
  TRY_STATUS(read_opt_string(*c, "token", k.token));
  if (auto d = c->find("directLocal"); d != c->end() && !d->is_null()) {
    if (!d->is_object()) return fail(invalid(*d, "struct DirectLocal"));
    DirectLocal dl;
    TRY_STATUS(read_string(*d, "uploadsDir", dl.uploadsDir, false));
    if (auto h = d->find("hostHints"); h != d->end() && h->is_array())
      for (const auto& e : *h)
        if (e.is_string()) dl.hostHints.push_back(e.get<std::string>());
    k.directLocal = std::move(dl);
  }
  return a;
}

Result<std::vector<Agent>> read_agents_text(std::string_view text) {
  json v = TRY(parse(text));
  if (!v.is_array()) return fail(invalid(v, "a sequence"));
  std::vector<Agent> out;
  for (const auto& element : v) out.push_back(TRY(read_agent_value(element)));
  return out;
}

}  // namespace novra::turns
