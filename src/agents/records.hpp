// The records subsystem 5 works with. Stand-ins with the model's field names
// until the shared records land in src/model/; they carry no JSON form here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace novra::agents {

struct Connector {
  std::string kind;
  std::optional<std::string> configDir;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> keyPath;
  std::optional<std::string> url;
  std::optional<std::string> token;
  bool operator==(const Connector&) const = default;
};

struct Agent {
  std::string id;
  std::string name;
  Connector connector;
  std::map<std::string, bool> settings;
};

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

struct SshTarget {
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> keyPath;
};

}  // namespace novra::agents
