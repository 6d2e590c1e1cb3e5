// Records built from bridge answers by fixed rules: the bridge's agent list
// becomes local Agent records (with their sub-agents, an "http" connector to
// the bridge and a locally stored picture), and the bridge's log of deleted
// messages becomes RemoteDeletion entries. Each conversion reads one element
// of an answer as a free JSON value, never fails, and yields a record or
// drops the element.
#pragma once

#include <array>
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

// One element of the bridge's agent list as a local agent; nullopt when the
// element has no usable id. `bridge_base` is the session's bridge URL without
// a trailing "/", `token` its session token, `local` the current agents.json.
//
// The agent's picture: a matching local agent (same id) whose picture file
// still exists keeps it and nothing is fetched. Otherwise the element's
// "avatar" is fetched (20 s at most) and stored in avatars/ as
// "<id stem>-bridge.<png|webp|gif|jpg>" — but only when it is a picture:
//  - "avatar" must be an absolute http(s) URL or a path beginning with "/"
//    (resolved against the bridge's origin); anything else is not fetched;
//  - the session token goes along only to the bridge's own origin (or an
//    entrance's), never to another site;
//  - the answer must be a success, at most 10 MiB, and begin with the
//    signature of a PNG, JPEG, GIF or WebP picture;
//  - the file name's stem is the id's safe file stem (as for histories), so
//    an id cannot name a path outside avatars/.
// Any failure leaves the picture unset, silently.
std::optional<Agent> bridge_agent_from_json(const nlohmann::json& element, std::string_view bridge_base,
                                            std::string_view token, const std::vector<Agent>& local);

std::optional<SubAgent> subagent_from_json(const nlohmann::json& element);
std::optional<RemoteDeletion> remote_deletion_from_json(const nlohmann::json& element);

// A whole GET /api/agents answer: the answer itself when it is an array,
// else its "agents" array (else nothing), each element converted in order.
std::vector<Agent> bridge_agents_from_answer(const nlohmann::json& answer, std::string_view bridge_base,
                                             std::string_view token, const std::vector<Agent>& local);
// The "deleted" array of a deletions-log answer, converted in order (empty
// when it is missing or not an array).
std::vector<RemoteDeletion> remote_deletions_from_answer(const nlohmann::json& answer);

// The byte position of the first "?", or nullopt.
std::optional<std::size_t> find_query_start(std::string_view text);

// Where an agent picture given by the bridge is fetched from: an absolute
// http(s) URL as given, a path beginning with a single "/" on the bridge's
// origin; nullopt for anything else.
std::optional<std::string> resolve_avatar_url(std::string_view bridge_base, std::string_view avatar);

// The picture kind of bytes by their signature: "png", "jpg", "gif", "webp",
// or nullopt.
std::optional<std::string_view> picture_kind(std::string_view bytes);

inline constexpr std::size_t kMaxAvatarBytes = 10 * 1024 * 1024;

}  // namespace novra::model
