// The agent registry: agents.json in the data folder, the list of agents the
// user has set up. Every reader reads the file anew; every change is a
// read-modify-write under one process-wide lock and replaces the file through
// the crash-safe writer, so readers see the old or the new list, never a mix.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/records.hpp"
#include "result.hpp"

namespace novra::agents {

// The agent's short name used in remote scripts and messages: the
// configuration folder's ".claude-<name>" part, or for a folder ".claude"
// the folder that holds it (unless that is a user's home folder), else the
// agent's display name.
std::string agent_short_name(const Agent& agent);

// The folder "sessions" in the data folder (created when missing) and the
// session file of an agent id in it (sessions/<safe_file_stem(id)>.txt).
Result<std::filesystem::path> sessions_dir();
Result<std::filesystem::path> agent_session_path(std::string_view agent_id);

}  // namespace novra::agents
