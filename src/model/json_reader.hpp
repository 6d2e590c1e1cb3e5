// The strict JSON text reader under every file the application reads.
//
// It is a pull reader over one text held in memory: the caller asks for the
// next token and decides what to do with it, so records are read straight
// into their fields without an intermediate tree. It accepts exactly strict
// JSON (UTF-8, no comments, no trailing commas, only space / tab / LF / CR
// as whitespace, at most 127 nested brackets) and refuses anything else with
// one fixed text followed by " at line L column C" (line from 1, column in
// bytes within that line). Record-level errors (missing field …) made by
// the caller get the same suffix through error_here().
//
// Errors are returned, never thrown; a reader that has failed must not be
// used further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::model {

// A JSON number in the kind the text gave it: an integer that fits in u64
// (non-negative) or i64 (negative), else a float.
struct Number {
  enum Kind : std::uint8_t { u64, i64, f64 } kind = u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// What the next value is, judged by its first byte.
enum class Token : std::uint8_t { end, object, array, string, number, boolean, null, other };

class JsonReader {
 public:
  static constexpr int kMaxDepth = 127;

  // `depth`: brackets already open around the text, when it is a piece of
  // a larger text read piece by piece (the nesting limit counts them).
  explicit JsonReader(std::string_view text, int depth = 0) : text_(text), depth_(depth) {}

  // Skips whitespace and classifies the next value. Never fails.
  Token peek();
  // The next byte after whitespace, or -1 at the end of the text.
  int peek_byte();

  // Containers. begin_* expect the bracket at the cursor (after peek()),
  // check the depth and consume it.
  Status begin_object();
  Status begin_array();
  // Between entries: true when another entry follows (for an object the
  // cursor is then at the key's opening quote), false when the closing
  // bracket was consumed. `first` is updated by the call. A key that does
  // not begin with a quote is refused with "expected `\"`" in a record and
  // "key must be a string" in a free value (record_keys false).
  Result<bool> object_next(bool& first, bool record_keys = true);
  Result<bool> array_next(bool& first);
  // After a fixed number of elements (an array form of a record): consumes
  // the closing bracket, or fails with "trailing comma" / "trailing
  // characters" when more elements follow.
  Status array_end();
  // Reads an object key (cursor at its quote) as a view into the text, or
  // into `scratch` when it holds escapes; then expects the colon.
  Status key(std::string_view& out, std::string& scratch);
  Status colon();

  // Scalars; each expects the matching token at the cursor.
  Status string(std::string& out);
  Status string_view(std::string_view& out, std::string& scratch);
  Status number(Number& out);
  Status boolean(bool& out);
  Status null();

  // Skips one value of any kind, checking its syntax.
  Status skip_value();
  // Reads one value of any kind as a free value (objects: last key wins).
  Status free_value(nlohmann::json& out);

  // Consumes the value at the cursor and returns the "invalid type" error
  // naming what it was; a syntax error inside that value wins.
  std::string invalid_type(std::string_view expected);
  // "invalid value: integer `n`, expected …" at the current position.
  std::string invalid_value(const Number& n, std::string_view expected);

  // After the top value: only whitespace may follow.
  Status finish();

  // `message` followed by the position of the last byte read, or of the
  // next byte (peek positions name the byte that was refused).
  std::string error_here(std::string_view message) const;
  std::string error_at_next(std::string_view message) const;

  std::size_t offset() const { return pos_; }
  int depth() const { return depth_; }
  void leave() { --depth_; }

 private:
  void skip_ws();
  Status parse_string(std::string* out, std::string_view* view, std::string& scratch);
  Status literal(std::string_view rest);
  std::string position_text(std::size_t index) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Parses a whole text as one free value (strict rules above).
//
// This is the one reader of JSON that comes from outside the process: a
// peer's answer (bridge, office, hire service, agent server, update
// manifest), a child's output, a file another program may have written.
// Nesting deeper than kMaxDepth is refused like any other text that is not
// JSON, so no copy, dump or comparison of the value further on can run out
// of stack.
Result<nlohmann::json> parse_json(std::string_view text);

// parse_json for callers that only tell a value from no value: a refused
// text is the discarded value (is_discarded()).
nlohmann::json parse_json_or_discarded(std::string_view text);

// parse_json keeping object members in the order the text gives them.
Result<nlohmann::ordered_json> parse_json_ordered(std::string_view text);

// A whole text whose top value is an array, as free values; any other top
// value is "invalid type: …, expected a sequence".
Result<nlohmann::json> read_raw_json_list(std::string_view text);

}  // namespace novra::model
