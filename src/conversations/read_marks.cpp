#include "conversations/read_marks.hpp"

#include <nlohmann/json.hpp>

#include "bridge/bridge_requests.hpp"
#include "conversations/agent_base.hpp"
#include "conversations/bridge_calls.hpp"

namespace novra::conversations {

using json = nlohmann::json;

Result<json> bridge_unread() { return guarded_session_call("GET", "/api/unread", std::nullopt, false); }

Result<json> bridge_read_all() { return guarded_session_call("POST", "/api/read-all", json::object(), true); }

Result<json> bridge_mark_read(const std::string& agent_id, const std::optional<std::string>& topic_id,
                              std::optional<std::int64_t> seq) {
  ZuraRouteScope route(agent_id);
  AgentBase agent = TRY(bridge_agent_base(agent_id));
  json body = json::object();
  if (seq) body["seq"] = *seq;
  if (topic_id && !topic_id->empty()) body["topicId"] = *topic_id;
  return bridge::bridge_json_call("POST", agent.base + "/read", body, true);
}

}  // namespace novra::conversations
