// session.json as it lies, for the few flags that the office's commands
// read beside the session's address and token.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace novra::office {

// The file's JSON value; nullopt when the data folder is unknown or the file
// is missing, unreadable or not JSON.
std::optional<nlohmann::json> stored_session_json();

}  // namespace novra::office
