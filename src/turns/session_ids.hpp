// The agents' session ids: one small text file per session key in sessions/
// of the data folder, so that the next turn continues the same conversation.
//
// The file name is safe_file_stem(key) + ".txt"; the agent control command
// reads and deletes the same files, so that form is fixed. Nothing here
// reports a failure: loading gives none, saving and deleting do nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace novra::turns {

Result<std::filesystem::path> session_file_path(std::string_view key);
// The stored id, trimmed; none when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> load_session_id(std::string_view key);
void save_session_id(std::string_view key, std::string_view id);
void reset_session_id(std::string_view key);

// Whether an error text says that the session named by "--resume" is no
// longer known to the agent.
bool is_session_lost_error(std::string_view text);

}  // namespace novra::turns
