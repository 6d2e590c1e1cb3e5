// Readers of plain lists and maps that are not records: the lists of texts
// and the maps of texts inside records, and the same kinds as command
// arguments.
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

// Deep copy of a free JSON value (strings, arrays and objects copied).
nlohmann::json json_value_clone(const nlohmann::json& v);

}  // namespace novra::model
