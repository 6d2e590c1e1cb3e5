/*
 * Builds the fixed texts of failed reads: whole messages for a missing or duplicate field and for
 * an invalid type, value or length, plus the found half that names what the input held. A caller
 * combines the two; for example, invalid_type(found_integer(std::int64_t{-3}), "u32") gives
 * "invalid type: integer `-3`, expected u32". found_value chooses among the found texts by a free
 * JSON value's type.
 */
#include "model/read_errors.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "model/json_writer.hpp"

namespace novra::model::errors {

std::string missing_field(std::string_view key) {
  std::string s = "missing field `";
  s.append(key);
  s.push_back('`');
  return s;
}

std::string duplicate_field(std::string_view key) {
  std::string s = "duplicate field `";
  s.append(key);
  s.push_back('`');
  return s;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(found);
  s.append(", expected ");
  s.append(expected);
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s.append(found);
  s.append(", expected ");
  s.append(expected);
  return s;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string s = "invalid length ";
  s.append(std::to_string(n));  // NOLINT
  s.append(", expected ");
  s.append(expected);
  return s;
}

std::string found_string(std::string_view text) {
  // The string is shown quoted, with quotes, backslashes and control
  // characters escaped so that the message stays on one line.
  std::string s = "string \"";
  // Bytes are taken as unsigned, so those from 0x80 up count as printable and pass through
  // unchanged, which keeps UTF-8 sequences whole.
  for (unsigned char c : text) {
    switch (c) {
      case '"': s.append("\\\""); break;
      case '\\': s.append("\\\\"); break;
      case '\n': s.append("\\n"); break;
      case '\r': s.append("\\r"); break;
      case '\t': s.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          s.append(buf);
        } else {
          s.push_back(static_cast<char>(c));
        }
    }
  }
  s.push_back('"');
  return s;
}

namespace {
// The prefix carries the opening backtick; only the closing one is added here.
std::string quoted(std::string_view prefix, const std::string& value) {
  std::string s(prefix);
  s.append(value);
  s.push_back('`');
  return s;
}
}  // namespace

std::string found_integer(std::uint64_t v) { return quoted("integer `", std::to_string(v)); }
std::string found_integer(std::int64_t v) { return quoted("integer `", std::to_string(v)); }
std::string found_float(double v) { return quoted("floating point `", format_float(v)); }
std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

std::string found_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: return found_bool(v.get<bool>());
    case T::number_integer: return found_integer(v.get<std::int64_t>());
    case T::number_unsigned: return found_integer(v.get<std::uint64_t>());
    case T::number_float: return found_float(v.get<double>());
    case T::string: return found_string(v.get_ref<const std::string&>());
    case T::array: return std::string(found_sequence);
    case T::object: return std::string(found_map);
    // Null, and every type not listed above, reports as null.
    default: return std::string(found_null);
  }
}

}  // namespace novra::model::errors
