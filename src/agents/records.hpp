// The shared records the agent registry, discovery and control work with,
// under short names.
#pragma once

#include "model/agent.hpp"
#include "model/arguments.hpp"
#include "model/result_records.hpp"

namespace novra::agents {

using model::Agent;
using model::AgentStatus;
using model::Connector;
using model::DiscoveredAgent;
using model::SshTarget;

}  // namespace novra::agents
