#include "bridge/account_generation.hpp"
#include "bridge/agent_base.hpp"
#include "bridge/bridge_requests.hpp"
#include "conversations/history_sync.hpp"
#include "conversations/sync_points.hpp"
#include "turns/history.hpp"

namespace novra::conversations {

Result<bool> bridge_sync_topic_history(const std::string& agent_id, const std::string& topic_id) {
  bridge::OperationScope scope;
  std::string key = turns::history_key(agent_id, topic_id);
  auto outcome = [&]() -> Result<bool> {
    // A hired agent's conversation goes to the hire service with its own token.
    bridge::ZuraRouteScope route(agent_id);
    bridge::AgentBase agent = TRY(bridge::bridge_agent_base(agent_id));
    SyncTarget t;
    t.key = key;
    // Encoded, so that a topic id cannot add items of its own to the query.
    t.history_url = agent.base + "/history?topic=" + bridge::percent_encode_segment(topic_id);
    t.origin = agent.origin;
    t.topic = true;
    TRY_STATUS(bridge::ensure_account_unchanged());
    return sync_conversation(t);
  }();
  history_sync_outcome_log(key, outcome ? Status{} : Status(std::unexpected(outcome.error())));
  return outcome;
}

}  // namespace novra::conversations
