// Renaming a bridge agent: the bridge holds the name, so it is asked first;
// agents.json then takes the name the bridge confirms, so that lists, the
// pill and notifications show it at once.
//
// What a caller can rely on:
// - an empty name (after trimming) sends nothing;
// - the request goes only to an agent whose address lies on the signed-in
//   bridge: the session token is never sent anywhere else;
// - agents.json is changed under the agent-list lock, only after the bridge
//   accepted; a refusal leaves it as it was.
#pragma once

#include <string>
#include <vector>

#include "model/agent.hpp"
#include "result.hpp"

namespace novra::office {

// The whole agent list as saved.
Result<std::vector<model::Agent>> bridge_rename_agent(const std::string& agent_id, const std::string& name);

}  // namespace novra::office
