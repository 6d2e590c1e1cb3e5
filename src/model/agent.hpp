// One agent of the local registry (agents.json) and the records it holds:
// how it is reached (Connector, with DirectLocal file placement) and the
// sub-agents a turn can address.
//
// agents.json is an indented array of agents; command results carry the
// compact array; add_agent takes one agent as an object or positional array.
// Keys are compared exactly (case included); unknown keys are skipped and
// vanish at the next write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::model {

template <class R>
class RecordSpec;

// Direct placement of files where an agent can read them.
struct DirectLocal {
  std::string uploadsDir;              // required
  std::vector<std::string> hostHints;  // always written, also when empty
  bool operator==(const DirectLocal&) const = default;
};

// How an agent is reached. `kind` is kept as given ("local", "ssh", "http",
// "mock" are the known ones); every other key is written only when set,
// and an empty string or port 0 counts as set.
struct Connector {
  std::string kind;
  std::optional<std::string> configDir;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> keyPath;
  std::optional<std::string> url;
  std::optional<std::string> token;
  std::optional<DirectLocal> directLocal;
  bool operator==(const Connector&) const = default;
};

struct SubAgent {
  std::string id;
  std::string name;
  std::string description;  // default "", always written
  bool operator==(const SubAgent&) const = default;
};

struct Agent {
  std::string id;
  std::string name;
  std::string role;
  std::string model;
  std::string status;
  std::string avatarInitial;
  std::string color;
  std::optional<std::string> avatarPath;  // written only when set
  Connector connector;
  std::uint32_t unread = 0;
  std::map<std::string, bool> settings;   // always written, {} when empty
  std::optional<std::string> apiBaseUrl;  // written only when set
  std::optional<std::string> apiKeyFile;  // written only when set
  std::vector<SubAgent> subagents;        // written only when not empty
  bool operator==(const Agent&) const = default;
};

const RecordSpec<DirectLocal>& spec_of(const DirectLocal*);
const RecordSpec<Connector>& spec_of(const Connector*);
const RecordSpec<SubAgent>& spec_of(const SubAgent*);
const RecordSpec<Agent>& spec_of(const Agent*);

// ---- Agent ----
std::string serialize_agent(const Agent& a);
std::string serialize_agent_pretty(const Agent& a);
// The whole list: agents.json (indented) and command results (compact).
std::string serialize_agent_list(const std::vector<Agent>& list);
std::string serialize_agent_list_pretty(const std::vector<Agent>& list);
Result<Agent> deserialize_agent(std::string_view text);
Result<std::vector<Agent>> read_agent_list(std::string_view text);
// The add_agent argument: object, or array handed to the _seq reader;
// anything else "invalid type: …, expected struct Agent".
Result<Agent> deserialize_agent_value(const nlohmann::json& v);
Result<Agent> deserialize_agent_value_seq(const nlohmann::json& v);
// 0..13, or nothing for a key the record skips.
std::optional<std::size_t> agent_field_index(std::string_view key);
inline Agent clone_agent(const Agent& a) { return a; }

// ---- Connector ----
std::string serialize_connector(const Connector& c);
std::string serialize_connector_pretty(const Connector& c);
Result<Connector> deserialize_connector(std::string_view text);
Result<Connector> deserialize_connector_value(const nlohmann::json& v);
Result<Connector> deserialize_connector_value_map(const nlohmann::json& v);
Result<Connector> deserialize_connector_value_seq(const nlohmann::json& v);
std::optional<std::size_t> connector_field_index(std::string_view key);

// ---- DirectLocal ----
std::string serialize_direct_local(const DirectLocal& d);
std::string serialize_direct_local_pretty(const DirectLocal& d);
Result<DirectLocal> deserialize_direct_local(std::string_view text);
Result<DirectLocal> deserialize_direct_local_value(const nlohmann::json& v);
Result<DirectLocal> deserialize_direct_local_value_seq(const nlohmann::json& v);
inline DirectLocal clone_direct_local(const DirectLocal& d) { return d; }

// ---- SubAgent ----
std::string serialize_subagent(const SubAgent& s);
std::string serialize_subagent_pretty(const SubAgent& s);
Result<SubAgent> deserialize_subagent(std::string_view text);
Result<std::vector<SubAgent>> read_subagent_list(std::string_view text);
Result<SubAgent> deserialize_subagent_value(const nlohmann::json& v);
Result<SubAgent> deserialize_subagent_value_seq(const nlohmann::json& v);
// An array value of sub-agents (each an object or an array).
Result<std::vector<SubAgent>> deserialize_subagents_value(const nlohmann::json& v);

}  // namespace novra::model
