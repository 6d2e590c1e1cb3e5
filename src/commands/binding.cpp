/*
 * Implements the non-template side of argument binding: the texts describing a found JSON value,
 * the argument errors built from them, key and header lookup, and the reading of a call's JSON
 * text. When that text is refused, recover_call_id scans it byte by byte to salvage the top-level
 * "id", so the caller can still match the answer to its call.
 */
#include "commands/binding.hpp"

#include <algorithm>
#include <cctype>

#include "commands/call.hpp"
#include "model/json_reader.hpp"

namespace novra::commands {

const char* const kNotAvailableText = "Эта функция пока недоступна в этой версии приложения.";

std::string compact(const Json& value) {
  // Indent -1 writes no white space, ensure_ascii false keeps non-ASCII text as UTF-8, and replace
  // puts U+FFFD for invalid bytes instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// A text quoted and escaped the way the argument errors have always shown
// found strings (the front end's logs are compared against these).
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A float written as the shortest text that reads back the same, always with
// a decimal point when finite ("300.0", "1.5").
std::string float_text(double d) {
  char buf[400];
  // Fixed format without a precision gives the shortest text that reads back: 1.5 gives "1.5",
  // while 300.0 gives "300", which then gains ".0".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf, end) : std::to_string(d);
  // d == d is false only for NaN; NaN and the infinities get no ".0".
  bool finite = d == d && d != std::numeric_limits<double>::infinity() &&
                d != -std::numeric_limits<double>::infinity();
  if (finite && s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  // For example, a boolean true where a string was wanted gives "invalid type: boolean `true`,
  // expected a string".
  return "invalid type: " + describe_found(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return "invalid value: " + describe_found(value) + ", expected " + std::string(expected);
}

std::string args_error(std::string_view key, std::string_view command, std::string_view detail) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += detail;
  return out;
}

const Json* find_key(const CallContext& ctx, std::string_view key) {
  // A body that is not an object has no keys: every argument is missing.
  if (!ctx.args || !ctx.args->is_object()) return nullptr;
  auto it = ctx.args->find(key);
  if (it == ctx.args->end()) return nullptr;
  return &*it;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  if (!headers) return std::nullopt;
  for (const auto& [key, value] : *headers) {
    // Names of equal length are compared byte by byte, ignoring ASCII case; the first matching
    // header wins.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return std::string_view(value);
  }
  return std::nullopt;
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

Result<Json> parse_call_json(std::string_view text) {
  if (text.empty()) return Json::object();
  return model::parse_json(text);
}

std::optional<Json> recover_call_id(std::string_view text) {
  // Walks the text byte by byte without building values (so any nesting
  // is fine), counting brackets outside strings; only a key of the top
  // object and its value are read.
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size() && is_ws(text[i])) ++i;
  // Only text whose first non-space byte opens an object is walked.
  if (i == text.size() || text[i] != '{') return std::nullopt;
  ++i;
  int depth = 1;
  bool want_key = true;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) return std::nullopt;
      ++end;
      // Only top-level keys are decoded, through JsonReader, so the comparison with "id" is on the
      // key's decoded text.
      if (depth == 1 && want_key) {
        std::string key;
        model::JsonReader r(text.substr(i, end - i));
        if (r.peek() != model::Token::string || !r.string(key)) return std::nullopt;
        i = end;
        while (i < text.size() && is_ws(text[i])) ++i;
        if (i == text.size() || text[i] != ':') return std::nullopt;
        ++i;
        if (key == "id") {
          // One value and no more: what follows it is not looked at.
          model::JsonReader value(text.substr(i), 1);
          Json id;
          if (!value.free_value(id)) return std::nullopt;
          return id;
        }
        // Strings in the value are now skipped until a comma at depth 1 asks for a key again.
        want_key = false;
        continue;
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The top object closed without an "id", so there is nothing to recover. In
      // {"a":[1,{"id":2}],"id":7} the inner "id" sits at depth 3 and is skipped, and 7 is
      // returned.
      if (--depth == 0) return std::nullopt;
    } else if (c == ',' && depth == 1) {
      want_key = true;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace novra::commands
