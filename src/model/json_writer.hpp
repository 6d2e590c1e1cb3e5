// The one JSON writer of the application. Every record, list and free value
// that leaves the process as JSON text goes through it, so every file,
// command result, event and phone answer shares one byte layout:
//
//  - compact style: no whitespace at all;
//  - indented style: two spaces per level, one entry per line, "key": value
//    with one blank after the colon, empty containers as {} and [], and no
//    line break after the last bracket;
//  - strings: only '"', '\\' and the characters below U+0020 are escaped
//    (\b \t \n \f \r by name, the rest as \u00xx with lower-case hex); the
//    solidus, U+007F and all non-ASCII text stay plain UTF-8. Bytes that are
//    not valid UTF-8 are written as U+FFFD, so writing never fails;
//  - floats: the shortest digits that read back to the same value, with ".0"
//    on integral values (2.0), an exponent for large and small magnitudes
//    (1e21, 1.5e-7), and null for NaN and the infinities.
//
// The writer appends to a caller-owned std::string and never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace novra::model {

enum class Style : std::uint8_t { compact, pretty };

class JsonWriter {
 public:
  // Appends to `out`; the writer keeps a reference, so `out` must outlive it.
  explicit JsonWriter(std::string& out, Style style = Style::compact);

  Style style() const { return style_; }
  std::string& buffer() { return out_; }

  // Containers. Inside an object, call key() before every value.
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  // Values.
  void null();
  void boolean(bool v);
  void number(std::uint64_t v);
  void number(std::int64_t v);
  void number(double v);
  void string(std::string_view v);
  // A free JSON value, objects in the byte order of their keys.
  void value(const nlohmann::json& v);

 private:
  void before_value();  // comma / line break / indent before an array element

  std::string& out_;
  Style style_;
  // One entry per open container: whether it has had an entry yet, and
  // whether it is an object (values then follow a key directly).
  struct Level {
    bool has_entries = false;
    bool is_object = false;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Escaped JSON string body (no surrounding quotes) appended to `out`.
void append_escaped(std::string& out, std::string_view text);

// The shortest round-trip layout of a finite float ("2.0", "1e21", "1.5e-7",
// "-0.0"); NaN and infinities give "null".
void append_float(std::string& out, double v);
std::string format_float(double v);

// Convenience: a free value as compact or indented text.
std::string write_json(const nlohmann::json& v, Style style = Style::compact);

}  // namespace novra::model
