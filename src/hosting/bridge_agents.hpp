// The hosted bridge's agent list: agents.json in the host folder, rebuilt
// from the application's own agents.json so that the agents kept in the
// window are the agents the own bridge offers.
//
// The list is left alone while it belongs to someone else: a file whose
// `syncFromApp` is the boolean false is the bridge's own, and while the
// window is signed in to this computer's bridge the list stays frozen.
// It is rewritten (temporary file, then rename) only when its bytes change.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "model/host_records.hpp"
#include "result.hpp"

namespace novra::hosting {

// Rebuilds the list when it is managed; the number of agents in the bridge's
// list (entries written, or the existing list's length when left alone).
Result<std::size_t> write_bridge_agents_json();
// Rewrites the list when the application's agents.json changed since the
// last call (by modification time, a missing file being a time of its own);
// logs a rewrite that changed the bridge's file, or a failure, and nothing
// else.
void host_update_bridge_config(const model::HostState& state);
// The command: host_ensure_init, then write_bridge_agents_json.
Result<std::size_t> host_sync_agents();

// The indented file text for the application's agent list (a JSON array)
// with `claude_bin` as the local entries' program; the entry count beside it.
std::pair<std::string, std::size_t> bridge_agents_text(const nlohmann::json& app_agents, const std::string& claude_bin);

}  // namespace novra::hosting
