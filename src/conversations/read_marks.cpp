/*
 * Sends unread-count and read-mark requests to the bridge: the two account-wide calls go through
 * guarded_session_call, the per-conversation mark to the agent's own base address.
 */
#include "conversations/read_marks.hpp"

#include <nlohmann/json.hpp>

#include "bridge/agent_base.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/guarded_calls.hpp"

namespace novra::conversations {

using json = nlohmann::json;

Result<json> bridge_unread() { return bridge::guarded_session_call("GET", "/api/unread", std::nullopt, false); }

Result<json> bridge_read_all() { return bridge::guarded_session_call("POST", "/api/read-all", json::object(), true); }

Result<json> bridge_mark_read(const std::string& agent_id, const std::optional<std::string>& topic_id,
                              std::optional<std::int64_t> seq) {
  // Held until return, across both the base lookup and the post.
  bridge::ZuraRouteScope route(agent_id);
  bridge::AgentBase agent = TRY(bridge::bridge_agent_base(agent_id));
  json body = json::object();
  // Fields are added only when given, and an empty topic id is left out, so the body can be just
  // {}.
  if (seq) body["seq"] = *seq;
  if (topic_id && !topic_id->empty()) body["topicId"] = *topic_id;
  return bridge::bridge_json_call("POST", agent.base + "/read", body, true);
}

}  // namespace novra::conversations
