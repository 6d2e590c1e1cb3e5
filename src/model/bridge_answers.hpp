// Records built from bridge answers by fixed rules: the bridge's agent list
// becomes local Agent records (with their sub-agents, an "http" connector to
// the bridge and the picture the caller keeps for it), and the bridge's log of
// deleted messages becomes RemoteDeletion entries. Each conversion reads one
// element of an answer as a free JSON value, never fails, and yields a record
// or drops the element.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/agent.hpp"

namespace novra::model {

// A message deleted on another device.
struct RemoteDeletion {
  std::string role;  // "agent" or "user"
  std::string ts;    // never empty
  bool operator==(const RemoteDeletion&) const = default;
};

inline constexpr std::array<std::string_view, 8> AGENT_PALETTE = {
    "#6C63FF", "#3ECF8E", "#F59E0B", "#EF4444", "#3B82F6", "#8B5CF6", "#EC4899", "#14B8A6"};

// The palette colour of an agent id (a fixed hash of its bytes).
std::string_view agent_color_for_id(std::string_view id);

// The picture of a converted agent, as the caller keeps pictures: asked with
// the agent's id, the element's "avatar" text (empty when it has none) and
// the picture of the local agent with that id (nullopt when none); answers
// the agent's avatarPath, or nullopt for none. An empty function gives none.
using AgentPicture = std::function<std::optional<std::string>(
    std::string_view id, std::string_view avatar, const std::optional<std::string>& local_picture)>;

// One element of the bridge's agent list as a local agent; nullopt when the
// element has no usable id. `bridge_base` is the session's bridge URL without
// a trailing "/", `token` its session token, `local` the current agents.json:
// the local agent of the same id keeps its settings, unread count and API
// fields.
std::optional<Agent> bridge_agent_from_json(const nlohmann::json& element, std::string_view bridge_base,
                                            std::string_view token, const std::vector<Agent>& local,
                                            const AgentPicture& picture);

std::optional<SubAgent> subagent_from_json(const nlohmann::json& element);
std::optional<RemoteDeletion> remote_deletion_from_json(const nlohmann::json& element);

// A whole GET /api/agents answer: the answer itself when it is an array,
// else its "agents" array (else nothing), each element converted in order.
std::vector<Agent> bridge_agents_from_answer(const nlohmann::json& answer, std::string_view bridge_base,
                                             std::string_view token, const std::vector<Agent>& local,
                                             const AgentPicture& picture);
// The "deleted" array of a deletions-log answer, converted in order (empty
// when it is missing or not an array).
std::vector<RemoteDeletion> remote_deletions_from_answer(const nlohmann::json& answer);

// The byte position of the first "?", or nullopt.
std::optional<std::size_t> find_query_start(std::string_view text);

}  // namespace novra::model
