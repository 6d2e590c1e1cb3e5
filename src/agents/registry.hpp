// The agent registry: agents.json in the data folder, the list of agents the
// user has set up. Every change is a read-modify-write under one
// process-wide lock and replaces the file through the crash-safe writer, so
// readers see the old or the new list, never a mix. Readers get the list as
// last read or saved here, with its compact text, while agents.json keeps
// its identity (shell/file_identity.hpp); a file changed, replaced or
// removed by anyone else is read anew.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/records.hpp"
#include "result.hpp"

namespace novra::agents {

// The lock that serialises every read-modify-write of agents.json (here and
// in the other subsystems that change the file). Plain readers do not take
// it. Code that holds it must not call an operation below that takes it.
std::mutex& agents_lock();

// Reads agents.json: the empty list when the file does not exist; "Не
// удалось прочитать agents.json: {}" or "Не удалось разобрать agents.json:
// {}" otherwise. An empty or blank file is a parse failure, not an empty
// registry.
Result<std::vector<Agent>> list_agents();
// The same list as list_agents answers it: its compact JSON text.
Result<std::string> list_agents_json();

// Replaces agents.json with the list (after the save filter, below) through
// the crash-safe writer. The caller holds agents_lock() since it read the
// list.
Status save_agents(const std::vector<Agent>& agents);

// Command bodies. Each change re-reads the file under the lock; the result
// is the list after the change (before the save filter). add_agent replaces
// the agent of the same id; one of kind "http" keeps its connector when the
// new record names another kind. It refuses only an SSH agent without a
// valid address: the folder of an agent on this computer may not exist yet
// (a scan's finds, a script that creates it later). A folder given from "~"
// is stored as its full path.
Result<std::vector<Agent>> add_agent(const Agent& agent);
// Advice for the connect dialog, without storing anything: an SSH address
// that is missing or not one (which add_agent refuses too), or a folder on
// this computer (connector.configDir of kind "local") that is not a full
// path (from "/" or "~/", the profile folder), does not exist or is a file.
Status check_agent(const Agent& agent);
Result<std::vector<Agent>> remove_agent(const std::string& agent_id);
Result<std::vector<Agent>> clear_agents();
Status set_agent_setting(const std::string& agent_id, const std::string& key, bool value);

// The first agent with this exact id (a copy); "Агент '{}' не найден".
Result<Agent> find_agent(std::string_view agent_id);

// What save_agents writes instead of the list it is given: the ZURA code
// installs a filter that leaves out hired agents of another ZURA account
// (its error cancels the save). Without one the list is written as it is.
using SaveFilter = std::function<Result<std::vector<Agent>>(const std::vector<Agent>&)>;
void set_agents_save_filter(SaveFilter filter);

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
