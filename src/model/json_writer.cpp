/*
 * Turns values into JSON text appended to a caller-owned string. append_escaped copies runs of
 * bytes that need no change in one append each, escapes quote, backslash and control bytes, and
 * replaces each invalid UTF-8 sequence with U+FFFD. append_float rebuilds the shortest round-trip
 * scientific digits into a plain or exponent layout. JsonWriter keeps a stack of open containers
 * that decides commas and indentation, and value() walks a nlohmann::json recursively through the
 * same calls. Every begin_* needs its matching end_*, and inside an object key() must come before
 * each value.
 */
#include "model/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "model/utf8.hpp"

namespace novra::model {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The line break and then two spaces for each level the caller passes.
void append_indent(std::string& out, std::size_t levels) {
  out.push_back('\n');
  out.append(levels * 2, ' ');
}

}  // namespace

// `run` marks where the pending plain bytes start, and flush(i) copies run..i in one append before
// any replacement, so untouched text never goes through the writer byte by byte.
void append_escaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&](std::size_t end) {
    if (end > run) out.append(text.data() + run, end - run);
  };
  while (i < n) {
    i = utf8::plain_run(p, i, n);
    if (i >= n) break;
    unsigned char c = p[i];
    if (c >= 0x80) {
      // plain_run stops only at the start of an invalid sequence.
      utf8::Step s = utf8::decode(p + i, n - i);
      flush(i);
      // The UTF-8 bytes of U+FFFD. The pending run is flushed first so that order is kept.
      out.append("\xEF\xBF\xBD");
      // The whole invalid sequence, as long as decode measured it, becomes one replacement
      // character; the next plain run starts after it.
      i += s.length;
      run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    // The escaped byte is consumed, so the next plain run begins right after it.
    ++i;
    run = i;
  }
  // Copies the plain bytes left at the end; an empty text appends nothing.
  flush(n);
}

void append_float(std::string& out, double v) {
  // NaN and both infinities have no JSON number form and become null.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Zero is handled here so that its sign shows: -0.0 compares equal to 0 but has signbit set.
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "1.5e-07"; then laid
  // out again: plain decimals for decimal exponents from -5 to 15, the
  // exponent form (no plus sign, no leading zeros) outside that range.
  char buf[64];
  // With no precision given, to_chars in scientific form gives the fewest digits that read back to
  // the same double, with at least two exponent digits and a sign, e.g. "2e+00".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exp10 = 0;
  // from_chars rejects a leading '+', so it is stepped over; "-07" parses as -7 directly.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(),
                  exp10);
  // A double needs at most 17 significant digits, so 32 bytes hold the mantissa without its point.
  char digits[32];
  std::size_t nd = 0;
  for (char c : mantissa)
    if (c != '.') digits[nd++] = c;
  // value = 0.d1d2...dn * 10^kk
  int kk = exp10 + 1;
  if (negative) out.push_back('-');
  int len = static_cast<int>(nd);
  // An integral value: all digits, then padding zeros, then ".0". For 2.0, nd = 1 and kk = 1,
  // which gives "2.0". For 1e21, kk = 22 falls through to the exponent branch.
  if (kk >= len && kk <= 16) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(kk - len), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, nd - static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, nd);
  } else {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, static_cast<std::size_t>(er.ptr - eb));
  }
}

std::string format_float(double v) {
  std::string s;
  append_float(s, v);
  return s;
}

// Sixteen levels are reserved up front; deeper nesting just grows the vector.
JsonWriter::JsonWriter(std::string& out, Style style) : out_(out), style_(style) {
  levels_.reserve(16);
}

// After key() the separator is already written, so the value follows it directly. At top level no
// separator is written. Otherwise a comma goes before every entry but the first, then a line break
// indented to the current depth.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (l.has_entries) out_.push_back(',');
  l.has_entries = true;
  if (style_ == Style::pretty) append_indent(out_, levels_.size());
}

// The level is pushed after the brace, so entries indent one level deeper than the brace's own
// line.
void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({false, true});
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({false, false});
}

// Must match an open begin_object. An empty object closes straight away as {}; a filled one closes
// on its own line at the parent's depth.
void JsonWriter::end_object() {
  bool had = levels_.back().has_entries;
  levels_.pop_back();
  if (had && style_ == Style::pretty) append_indent(out_, levels_.size());
  out_.push_back('}');
}

void JsonWriter::end_array() {
  bool had = levels_.back().has_entries;
  levels_.pop_back();
  if (had && style_ == Style::pretty) append_indent(out_, levels_.size());
  out_.push_back(']');
}

// Does the comma and indent work itself, as before_value would, then sets after_key_ so the
// value's before_value adds nothing between key and value.
void JsonWriter::key(std::string_view name) {
  Level& l = levels_.back();
  if (l.has_entries) out_.push_back(',');
  l.has_entries = true;
  if (style_ == Style::pretty) append_indent(out_, levels_.size());
  out_.push_back('"');
  append_escaped(out_, name);
  out_.append(style_ == Style::pretty ? "\": " : "\":");
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

// 24 bytes hold any 64-bit integer: at most 20 digits, or a sign and 19 digits.
void JsonWriter::number(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void JsonWriter::number(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void JsonWriter::number(double v) {
  before_value();
  append_float(out_, v);
}

void JsonWriter::string(std::string_view v) {
  before_value();
  out_.push_back('"');
  append_escaped(out_, v);
  out_.push_back('"');
}

// Recurses once per nesting level of v. Discarded and binary values have no JSON text here and are
// written as null. Object members come in the iteration order of object_t.
void JsonWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      null();
      break;
    case T::boolean:
      boolean(v.get_ref<const bool&>());
      break;
    case T::number_integer:
      number(static_cast<std::int64_t>(v.get_ref<const nlohmann::json::number_integer_t&>()));
      break;
    case T::number_unsigned:
      number(static_cast<std::uint64_t>(v.get_ref<const nlohmann::json::number_unsigned_t&>()));
      break;
    case T::number_float:
      number(v.get_ref<const nlohmann::json::number_float_t&>());
      break;
    case T::string:
      string(v.get_ref<const std::string&>());
      break;
    case T::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case T::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

// A fresh writer at top level, so nothing is written before the value.
std::string write_json(const nlohmann::json& v, Style style) {
  std::string out;
  JsonWriter w(out, style);
  w.value(v);
  return out;
}

}  // namespace novra::model
