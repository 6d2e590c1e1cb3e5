// Which model an installation of the assistant on this computer uses, from
// the files of its configuration folder: the newest session file, then the
// `--model` option of the agent's start script, then settings.json. Only
// reads files; never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace novra::agents {

// `name` is the agent's short name (the start script is ~/start-<name>.sh);
// `config_dir` the configuration folder.
std::optional<std::string> detect_agent_model(std::string_view name, std::string_view config_dir);

// The last `max` bytes of a regular file (links followed), or the whole file.
// Nothing when the entry is missing, is not a file (a folder, a pipe, a
// device) or cannot be read: a configuration folder's odd entry counts as a
// missing one.
std::optional<std::string> read_file_tail(const std::filesystem::path& path,
                                          std::uintmax_t max = std::numeric_limits<std::uintmax_t>::max());

// The last value of "model":"claude…" in a text (the tail of a session file).
std::optional<std::string> last_claude_model_in(std::string_view text);

// The model of a start script's text: the word after "--model", or the
// value of "--model=…"; quotes around it removed.
std::optional<std::string> start_script_model(std::string_view script);

}  // namespace novra::agents
