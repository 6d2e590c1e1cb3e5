// Which model an installation of the assistant on this computer uses, from
// the files of its configuration folder: the newest session file, then the
// `--model` option of the agent's start script, then settings.json. Only
// reads files; never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace novra::agents {

// `name` is the agent's short name (the start script is ~/start-<name>.sh);
// `config_dir` the configuration folder.
std::optional<std::string> detect_agent_model(std::string_view name, std::string_view config_dir);

// The last value of "model":"claude…" in a text (the tail of a session file).
std::optional<std::string> last_claude_model_in(std::string_view text);

// The model of a start script's text: the word after "--model", or the
// value of "--model=…"; quotes around it removed.
std::optional<std::string> start_script_model(std::string_view script);

}  // namespace novra::agents
