// The fixed texts of failed record reads. Callers put these texts after a
// colon into their own Russian messages, and the front end shows them, so
// they must not drift: every reader builds its errors here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace novra::model::errors {

// "missing field `k`"
std::string missing_field(std::string_view key);
// "duplicate field `k`"
std::string duplicate_field(std::string_view key);
// "invalid type: <found>, expected <expected>"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length <n>, expected <expected>"
std::string invalid_length(std::size_t n, std::string_view expected);

// What was found, as the texts above name it.
std::string found_string(std::string_view s);  // string "…"
std::string found_integer(std::uint64_t v);    // integer `…`
std::string found_integer(std::int64_t v);
std::string found_float(double v);             // floating point `…`
std::string found_bool(bool v);                // boolean `…`
inline constexpr std::string_view found_null = "null";
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";
// The kind of a free JSON value, as above.
std::string found_value(const nlohmann::json& v);

// Expected texts of the plain types.
inline constexpr std::string_view a_string = "a string";
inline constexpr std::string_view a_boolean = "a boolean";
inline constexpr std::string_view a_sequence = "a sequence";
inline constexpr std::string_view a_map = "a map";
inline constexpr std::string_view fewer_elements = "fewer elements in array";

}  // namespace novra::model::errors
