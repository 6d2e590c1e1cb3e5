#include "conversations/topics.hpp"

#include <nlohmann/json.hpp>

#include "bridge/bridge_requests.hpp"
#include "bridge/guarded_calls.hpp"

namespace novra::conversations {

using json = nlohmann::json;

namespace {

// The topic id comes from the window: encoded as one path segment, so that a
// "/", "?" or ".." in it cannot reach another path of the bridge.
std::string topic_path(const std::string& topic_id) {
  return "/topics/" + bridge::percent_encode_segment(topic_id);
}

}  // namespace

Result<json> bridge_list_topics(const std::string& agent_id) {
  json answer = TRY(bridge::guarded_agent_call(agent_id, "GET", "/topics", std::nullopt));
  if (answer.is_object()) {
    auto it = answer.find("topics");
    if (it != answer.end() && it->is_array()) return *it;
  }
  return answer;
}

Result<json> bridge_create_topic(const std::string& agent_id, const std::string& title) {
  return bridge::guarded_agent_call(agent_id, "POST", "/topics", json{{"title", title}});
}

Result<json> bridge_rename_topic(const std::string& agent_id, const std::string& topic_id, const std::string& title) {
  return bridge::guarded_agent_call(agent_id, "PATCH", topic_path(topic_id), json{{"title", title}});
}

Result<json> bridge_archive_topic(const std::string& agent_id, const std::string& topic_id) {
  return bridge::guarded_agent_call(agent_id, "DELETE", topic_path(topic_id), std::nullopt);
}

}  // namespace novra::conversations
