/*
 * Implements the strict pull reader and the whole-text parse functions built on it. One cursor,
 * pos_, only moves forward: peek and peek_byte skip whitespace and look, and each value reader
 * consumes exactly one value. depth_ rises in begin_object and begin_array. It falls only when
 * object_next, array_next or array_end consume a closing bracket, or through leave(), so every
 * container must be driven to its end for the count to stay right. skip_value and free_value
 * recurse, and the depth check bounds that recursion. Each public parse function runs one reader
 * over a whole text and ends with finish.
 */
#include "model/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "model/read_errors.hpp"
#include "model/utf8.hpp"

namespace novra::model {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

// Only these four bytes count as whitespace; a form feed before a value is classed as other and
// refused as "expected value".
inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as one to four UTF-8 bytes. cp is at most 0x10FFFF, because the escape
// decoder gives at most 0xFFFF alone or a surrogate pair. Example: 0xE9 is below 0x800, giving
// 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// ---- positions and errors ----

std::string JsonReader::position_text(std::size_t index) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

std::string JsonReader::error_here(std::string_view message) const {
  return std::string(message) + position_text(pos_);
}

std::string JsonReader::error_at_next(std::string_view message) const {
  return std::string(message) + position_text(std::min(text_.size(), pos_ + 1));
}

// ---- tokens ----

void JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

// Moves the cursor past whitespace as a side effect, so later offsets and error positions start at
// the value itself.
int JsonReader::peek_byte() {
  skip_ws();
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// The class comes from the first byte only: "tx" counts as a boolean and "-x" as a number here,
// and the value reader then refuses the rest.
Token JsonReader::peek() {
  switch (peek_byte()) {
    case -1: return Token::end;
    case '{': return Token::object;
    case '[': return Token::array;
    case '"': return Token::string;
    case 't':
    case 'f': return Token::boolean;
    case 'n': return Token::null;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Token::number;
    default: return Token::other;
  }
}

// The depth is raised before the check and not lowered on failure. With kMaxDepth 127 and no outer
// depth, the 128th open bracket fails, reported at the column of that bracket.
Status JsonReader::begin_object() {
  if (++depth_ > kMaxDepth) return fail(error_at_next("recursion limit exceeded"));
  ++pos_;
  return {};
}

Status JsonReader::begin_array() {
  if (++depth_ > kMaxDepth) return fail(error_at_next("recursion limit exceeded"));
  ++pos_;
  return {};
}

// The closing brace is accepted before anything else, so "{}" ends at once and depth_ drops by
// one. After the first entry a comma is required, and a brace right after that comma is a trailing
// comma. The cursor is left at the key's quote, which key() then consumes.
Result<bool> JsonReader::object_next(bool& first, bool record_keys) {
  int c = peek_byte();
  if (c == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (c == -1) return fail(error_at_next(kEofObject));
  if (first) {
    first = false;
  } else {
    if (c != ',') return fail(error_at_next("expected `,` or `}`"));
    ++pos_;
    c = peek_byte();
    if (c == '}') return fail(error_at_next("trailing comma"));
    if (c == -1) return fail(error_at_next(kEofValue));
  }
  if (c != '"')
    return fail(error_at_next(record_keys ? "expected `\"`" : "key must be a string"));
  return true;
}

Result<bool> JsonReader::array_next(bool& first) {
  int c = peek_byte();
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (c == -1) return fail(error_at_next(kEofList));
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return fail(error_at_next("expected `,` or `]`"));
  ++pos_;
  c = peek_byte();
  if (c == ']') return fail(error_at_next("trailing comma"));
  if (c == -1) return fail(error_at_next(kEofValue));
  return true;
}

// Used when no more elements are wanted, so a further element is refused even when it is well
// formed. "[1,2]" read as one element fails with trailing characters, while "[1,]" fails as a
// trailing comma.
Status JsonReader::array_end() {
  int c = peek_byte();
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c == -1) return fail(error_at_next(kEofList));
  if (c == ',') {
    ++pos_;
    if (peek_byte() == ']') return fail(error_at_next("trailing comma"));
  }
  return fail(error_at_next("trailing characters"));
}

Status JsonReader::colon() {
  int c = peek_byte();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == -1) return fail(error_at_next(kEofObject));
  return fail(error_at_next("expected `:`"));
}

Status JsonReader::key(std::string_view& out, std::string& scratch) {
  TRY_STATUS(parse_string(nullptr, &out, scratch));
  return colon();
}

// Parses the string whose opening quote is at the cursor. With `view`, the
// result is a view into the text when the string holds no escapes, else into
// `scratch`; with `out`, it is assigned to *out.
Status JsonReader::parse_string(std::string* out, std::string_view* view, std::string& scratch) {
  ++pos_;  // opening quote
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  std::size_t start = pos_;
  std::size_t i = pos_;
  // buf stays null on the fast path, where the string's bytes are copied or viewed once at the
  // closing quote. After the first escape it points at *out when that is given, else at scratch,
  // and every run of plain bytes is appended to it.
  std::string* buf = nullptr;  // set once an escape has been met
  for (;;) {
    // plain_run returns the index of the first byte it does not pass over. The checks below handle
    // a quote, a byte from 0x80, and a control byte; any other stop is treated as the backslash of
    // an escape.
    i = utf8::plain_run(p, i, n);
    if (i >= n) {
      pos_ = n;
      return fail(error_here(kEofString));
    }
    unsigned char c = p[i];
    if (c == '"') {
      if (buf) {
        buf->append(text_.data() + start, i - start);
        // With view set, the result points into scratch and is valid only while scratch is left
        // alone.
        if (view) *view = *buf;
      } else if (out) {
        out->assign(text_.data() + start, i - start);
      } else {
        *view = text_.substr(start, i - start);
      }
      pos_ = i + 1;
      return {};
    }
    if (c >= 0x80) {
      // plain_run stops only at the start of an invalid sequence.
      utf8::Step s = utf8::decode(p + i, n - i);
      // A character cut off by the end of the text is a truncated string,
      // not a bad one.
      if (i + s.length >= n) {
        pos_ = n;
        return fail(error_here(kEofString));
      }
      // Setting pos_ one past the bad byte makes error_here report that byte's own column.
      pos_ = i + 1;
      return fail(error_here("invalid unicode code point"));
    }
    if (c < 0x20) {
      pos_ = i + 1;
      return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // An escape: collect into the output buffer from here on.
    if (!buf) {
      // *out is cleared here, so anything it held before is lost once an escape appears.
      buf = out ? out : &scratch;
      buf->clear();
    }
    buf->append(text_.data() + start, i - start);
    ++i;
    if (i >= n) {
      pos_ = n;
      return fail(error_here(kEofString));
    }
    unsigned char e = p[i++];
    switch (e) {
      case '"': buf->push_back('"'); break;
      case '\\': buf->push_back('\\'); break;
      case '/': buf->push_back('/'); break;
      case 'b': buf->push_back('\b'); break;
      case 'f': buf->push_back('\f'); break;
      case 'n': buf->push_back('\n'); break;
      case 'r': buf->push_back('\r'); break;
      case 't': buf->push_back('\t'); break;
      case 'u': {
        // Reads exactly four hex digits at i and advances i only on success; a bad digit reports
        // the position after all four.
        auto hex4 = [&](std::uint32_t& v) -> Status {
          if (i + 4 > n) {
            pos_ = n;
            return fail(error_here(kEofString));
          }
          v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(p[i + k]);
            if (h < 0) {
              pos_ = i + 4;
              return fail(error_here("invalid escape"));
            }
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          i += 4;
          return {};
        };
        std::uint32_t cp;
        TRY_STATUS(hex4(cp));
        // A code point in the trailing-surrogate range with no leading one before it is refused,
        // reported at the end of its four digits.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          pos_ = i;
          return fail(error_here("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate must be followed by the escape of a
          // trailing one.
          for (char want : {'\\', 'u'}) {
            if (i >= n) {
              pos_ = n;
              return fail(error_here(kEofString));
            }
            if (p[i] != static_cast<unsigned char>(want)) {
              pos_ = i + 1;
              return fail(error_here("unexpected end of hex escape"));
            }
            ++i;
          }
          std::uint32_t lo;
          TRY_STATUS(hex4(lo));
          if (lo < 0xDC00 || lo > 0xDFFF) {
            pos_ = i;
            return fail(error_here("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(*buf, cp);
        break;
      }
      default:
        pos_ = i;
        return fail(error_here("invalid escape"));
    }
    // The next plain run starts after the escape, so the escape's bytes are not appended a second
    // time.
    start = i;
  }
}

Status JsonReader::string(std::string& out) {
  std::string unused;
  return parse_string(&out, nullptr, unused);
}

Status JsonReader::string_view(std::string_view& out, std::string& scratch) {
  return parse_string(nullptr, &out, scratch);
}

// Follows the JSON number grammar exactly: a leading zero may not be followed by a digit, and a
// dot or an exponent must be followed by at least one digit. Integer digits are summed into mag
// while scanning; fractions and exponents are only checked here and are then read by from_chars.
Status JsonReader::number(Number& out) {
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  std::size_t i = pos_;
  auto at = [&](std::size_t k) -> int {
    return k < n ? static_cast<unsigned char>(text_[k]) : -1;
  };
  auto digit = [&](std::size_t k) { int c = at(k); return c >= '0' && c <= '9'; };
  bool negative = false;
  if (at(i) == '-') {
    negative = true;
    ++i;
  }
  if (at(i) == -1) {
    pos_ = i;
    return fail(error_at_next(kEofValue));
  }
  bool integral = true;
  std::uint64_t mag = 0;
  bool overflow = false;
  if (at(i) == '0') {
    ++i;
    if (digit(i)) {
      pos_ = i;
      return fail(error_at_next("invalid number"));
    }
  } else if (digit(i)) {
    while (digit(i)) {
      unsigned d = static_cast<unsigned>(at(i) - '0');
      // Once mag would pass UINT64_MAX the flag is set and mag stops growing, though the digits
      // are still consumed. 18446744073709551615 fits. With a last digit of 6 instead,
      // 1844674407370955161 exceeds (UINT64_MAX - 6) / 10, and the number is read as a float.
      if (mag > (UINT64_MAX - d) / 10) overflow = true;
      else mag = mag * 10 + d;
      ++i;
    }
  } else {
    pos_ = i + 1;
    return fail(error_here("invalid number"));
  }
  if (at(i) == '.') {
    integral = false;
    ++i;
    if (!digit(i)) {
      pos_ = i;
      return fail(error_at_next(at(i) == -1 ? kEofValue : "invalid number"));
    }
    while (digit(i)) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    integral = false;
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (at(i) == -1) {
      pos_ = i;
      return fail(error_here(kEofValue));
    }
    if (!digit(i)) {
      pos_ = i + 1;
      return fail(error_here("invalid number"));
    }
    while (digit(i)) ++i;
  }
  pos_ = i;
  if (integral && !overflow) {
    if (!negative) {
      out.kind = Number::u64;
      out.u = mag;
      return {};
    }
    // mag 0 is excluded, so "-0" falls through and reads as the float -0.0. 2^63 is handled apart
    // because negating it as int64_t would overflow: "-9223372036854775808" gives INT64_MIN, and
    // one more gives a float.
    if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
      out.kind = Number::i64;
      out.i = mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
      return {};
    }
  }
  // A float, or an integer too large for 64 bits: read with correct rounding.
  double d = 0;
  auto r = std::from_chars(text_.data() + start, text_.data() + i, d);
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(d)) {
    // Underflow reads as zero; only overflow is refused. Which of the two it
    // was follows from the decimal exponent of the first non-zero digit.
    std::string_view tok = text_.substr(start, i - start);
    // With the sign dropped, the mantissa is examined. For "1e400", the integer part "1" gives
    // lead 0 and e is 400, so the sum is 400 and the number is refused. For "0.001e-400", the
    // fraction gives lead -3 and the sum is -403, so it reads as zero.
    if (negative) tok.remove_prefix(1);
    std::size_t epos = tok.find_first_of("eE");
    std::string_view mant = tok.substr(0, epos);
    long long lead = 0;  // decimal exponent of the first non-zero digit
    std::size_t dot = mant.find('.');
    std::string_view int_part = mant.substr(0, dot);
    std::size_t nz = int_part.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      lead = static_cast<long long>(int_part.size() - nz) - 1;
    } else if (dot != std::string_view::npos) {
      std::string_view frac = mant.substr(dot + 1);
      std::size_t fnz = frac.find_first_not_of('0');
      lead = fnz == std::string_view::npos ? -1 : -static_cast<long long>(fnz) - 1;
    }
    long long e = 0;
    if (epos != std::string_view::npos) {
      std::string_view es = tok.substr(epos + 1);
      bool eneg = !es.empty() && es[0] == '-';
      if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
      for (char c : es) {
        if (e < 100000000) e = e * 10 + (c - '0');
      }
      if (eneg) e = -e;
    }
    if (lead + e >= 0) return fail(error_here("number out of range"));
    d = negative ? -0.0 : 0.0;
  }
  out.kind = Number::f64;
  out.d = d;
  return {};
}

// peek already matched the first byte, so only the rest is compared. "nul" at the end of the text
// fails as end of value, and "nulx" fails with the column of the x.
Status JsonReader::literal(std::string_view rest) {
  ++pos_;
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail(error_at_next(kEofValue));
    if (text_[pos_] != expected) {
      ++pos_;
      return fail(error_here("expected ident"));
    }
    ++pos_;
  }
  return {};
}

Status JsonReader::boolean(bool& out) {
  // Reads the byte at the cursor with no bounds check, so it must follow a peek() that returned
  // boolean.
  if (text_[pos_] == 't') {
    out = true;
    return literal("rue");
  }
  out = false;
  return literal("alse");
}

Status JsonReader::null() { return literal("ull"); }

// Scalars are read first, so the column is that of their last byte. For an object or an array
// nothing is consumed, and the position is the cursor's, just before the bracket.
std::string JsonReader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Token::end: return error_at_next(kEofValue);
    case Token::other: return error_at_next("expected value");
    case Token::object: found = errors::found_map; break;
    case Token::array: found = errors::found_sequence; break;
    case Token::null: {
      auto r = null();
      if (!r) return r.error();
      found = errors::found_null;
      break;
    }
    case Token::boolean: {
      bool b;
      auto r = boolean(b);
      if (!r) return r.error();
      found = errors::found_bool(b);
      break;
    }
    case Token::number: {
      Number num;
      auto r = number(num);
      if (!r) return r.error();
      found = num.kind == Number::u64   ? errors::found_integer(num.u)
              : num.kind == Number::i64 ? errors::found_integer(num.i)
                                        : errors::found_float(num.d);
      break;
    }
    case Token::string: {
      std::string s;
      auto r = string(s);
      if (!r) return r.error();
      found = errors::found_string(s);
      break;
    }
  }
  return error_here(errors::invalid_type(found, expected));
}

// A u64 number prints its u field; any other kind prints its i field.
std::string JsonReader::invalid_value(const Number& num, std::string_view expected) {
  std::string found = num.kind == Number::u64 ? errors::found_integer(num.u)
                                              : errors::found_integer(num.i);
  return error_here(errors::invalid_value(found, expected));
}

Status JsonReader::skip_value() {
  std::string scratch;
  switch (peek()) {
    case Token::end: return fail(error_at_next(kEofValue));
    case Token::other: return fail(error_at_next("expected value"));
    case Token::null: return null();
    case Token::boolean: {
      bool b;
      return boolean(b);
    }
    case Token::number: {
      Number num;
      return number(num);
    }
    case Token::string: {
      std::string_view v;
      return string_view(v, scratch);
    }
    case Token::array: {
      TRY_STATUS(begin_array());
      bool first = true;
      while (TRY(array_next(first))) TRY_STATUS(skip_value());
      return {};
    }
    case Token::object: {
      TRY_STATUS(begin_object());
      bool first = true;
      while (TRY(object_next(first, false))) {
        std::string_view k;
        TRY_STATUS(key(k, scratch));
        TRY_STATUS(skip_value());
      }
      return {};
    }
  }
  return {};
}

Status JsonReader::free_value(nlohmann::json& out) {
  switch (peek()) {
    case Token::end: return fail(error_at_next(kEofValue));
    case Token::other: return fail(error_at_next("expected value"));
    case Token::null:
      out = nullptr;
      return null();
    case Token::boolean: {
      bool b;
      TRY_STATUS(boolean(b));
      out = b;
      return {};
    }
    case Token::number: {
      Number num;
      TRY_STATUS(number(num));
      if (num.kind == Number::u64) out = num.u;
      else if (num.kind == Number::i64) out = num.i;
      else out = num.d;
      return {};
    }
    case Token::string: {
      out = std::string();
      // The string is read straight into the json value's own storage, so it is not copied
      // afterwards.
      return string(out.get_ref<std::string&>());
    }
    case Token::array: {
      TRY_STATUS(begin_array());
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      bool first = true;
      while (TRY(array_next(first))) {
        arr.emplace_back();
        TRY_STATUS(free_value(arr.back()));
      }
      return {};
    }
    case Token::object: {
      TRY_STATUS(begin_object());
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      bool first = true;
      std::string scratch;
      while (TRY(object_next(first, false))) {
        std::string_view k;
        TRY_STATUS(key(k, scratch));
        nlohmann::json v;
        TRY_STATUS(free_value(v));
        obj[std::string(k)] = std::move(v);  // a repeated key keeps its last value
      }
      return {};
    }
  }
  return {};
}

Status JsonReader::finish() {
  if (peek_byte() != -1) return fail(error_at_next("trailing characters"));
  return {};
}

Result<nlohmann::json> parse_json(std::string_view text) {
  JsonReader r(text);
  nlohmann::json v;
  TRY_STATUS(r.free_value(v));
  TRY_STATUS(r.finish());
  return v;
}

nlohmann::json parse_json_or_discarded(std::string_view text) {
  auto value = parse_json(text);
  return value ? std::move(*value) : nlohmann::json(nlohmann::json::value_t::discarded);
}

Result<nlohmann::ordered_json> parse_json_ordered(std::string_view text) {
  // The strict reader vouches for syntax and depth; the library's parser
  // (which does not recurse) then builds the ordered value.
  JsonReader r(text);
  TRY_STATUS(r.skip_value());
  TRY_STATUS(r.finish());
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  // After finish the cursor sits at the end of the text, so a refusal here is reported at that end
  // position.
  if (value.is_discarded()) return fail(r.error_here("invalid JSON"));
  return value;
}

Result<nlohmann::json> read_raw_json_list(std::string_view text) {
  JsonReader r(text);
  Token t = r.peek();
  if (t != Token::array) {
    if (t == Token::end) return fail(r.error_at_next(kEofValue));
    return fail(r.invalid_type(errors::a_sequence));
  }
  nlohmann::json v;
  TRY_STATUS(r.free_value(v));
  TRY_STATUS(r.finish());
  return v;
}

}  // namespace novra::model
