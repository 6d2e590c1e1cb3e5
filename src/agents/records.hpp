// The records subsystem 5 works with. Agent, Connector and SshTarget are the
// model's; DiscoveredAgent and AgentStatus are stand-ins with the model's
// field names until their shared records land in src/model/ (they carry no
// JSON form here).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "model/agent.hpp"
#include "model/arguments.hpp"

namespace novra::agents {

using model::Agent;
using model::Connector;
using model::SshTarget;

struct DiscoveredAgent {
  std::string name;
  std::string configDir;
  std::string machine;
  std::optional<std::string> tmuxSession;
  std::optional<std::uint32_t> pid;
  bool running = false;
  std::optional<std::string> lastActivity;
  bool hasMemory = false;
  std::optional<std::string> role;
  std::optional<std::string> model;
  Connector suggestedConnector;
  bool operator==(const DiscoveredAgent&) const = default;
};

struct AgentStatus {
  std::string status;
  std::optional<std::string> tmuxSession;
  std::string detail;
  std::optional<std::string> lastActivity;
  std::optional<std::string> model;
  std::optional<std::uint32_t> pid;
  bool operator==(const AgentStatus&) const = default;
};

}  // namespace novra::agents
