// Readers of plain lists and maps that are not records: the lists of texts
// and the maps of texts inside records, the same kinds as command
// arguments, and single texts inside a free JSON value (peers' answers,
// session.json).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::model {

// A map of texts from a whole JSON text; a key repeated inside the object
// keeps its last value. Not an object: "invalid type: …, expected a map".
Result<std::map<std::string, std::string>> read_string_map(std::string_view text);

// A list of texts from a whole JSON text. Not an array (null included):
// "invalid type: …, expected a sequence"; an element that is not a string:
// "invalid type: …, expected a string".
Result<std::vector<std::string>> deserialize_strings(std::string_view text);

// The same from a JSON array value (a command argument); no positions.
Result<std::vector<std::string>> deserialize_strings_value(const nlohmann::json& v);

// The text under `key` when `value` is an object holding a string there;
// null otherwise (not an object, no such key, a value of another type).
const std::string* find_text(const nlohmann::json& value, std::string_view key);
// The text of find_text, or the empty text when there is none.
std::string text_member(const nlohmann::json& value, std::string_view key);

// Deep copy of a free JSON value (strings, arrays and objects copied).
nlohmann::json json_value_clone(const nlohmann::json& v);

}  // namespace novra::model
