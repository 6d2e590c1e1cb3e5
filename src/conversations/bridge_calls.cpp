/*
 * Helpers that send bridge requests only while the account is the one the operation started with.
 * The guarded calls open an operation scope, refuse when the account generation has moved, load
 * the session or agent address, and check again before sending. agent_service_call adds neither a
 * scope nor these checks.
 */
#include "conversations/bridge_calls.hpp"

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_requests.hpp"
#include "conversations/agent_base.hpp"

namespace novra::conversations {

using json = nlohmann::json;

namespace {

// False outside any operation context. Inside one, true when the generation captured by the
// context differs from the current one.
bool account_moved() {
  return bridge::operation_context_set() &&
         bridge::operation_context_generation() != bridge::current_account_generation();
}

}  // namespace

// Opens no scope of its own and relies on the caller's operation context for the generation check.
Result<bridge::BridgeSessionFields> session_for_operation() {
  if (account_moved()) return fail(bridge::kAccountChangedText);
  return bridge::load_bridge_session_full();
}

// The scope opens before the account check. The route scope for agent_id stays alive through both
// the base lookup and the call.
Result<json> guarded_agent_call(const std::string& agent_id, std::string_view method, std::string_view suffix,
                                const std::optional<json>& body) {
  bridge::OperationScope scope;
  TRY_STATUS(bridge::ensure_account_unchanged());
  ZuraRouteScope route(agent_id);
  AgentBase agent = TRY(bridge_agent_base(agent_id));
  return bridge::bridge_json_call(method, agent.base + std::string(suffix), body, false);
}

Result<json> guarded_session_call(std::string_view method, std::string_view path, const std::optional<json>& body,
                                  bool send_device) {
  return guarded_session_frame([&](const bridge::BridgeAddressToken& session) {
    return bridge::bridge_json_call(method, session.bridge_url + std::string(path), body, send_device);
  });
}

// The generation is checked before the session is loaded, and ensure_account_unchanged runs again
// after the load. An account change while the session is read therefore also stops `send`.
Result<json> guarded_session_frame(const std::function<Result<json>(const bridge::BridgeAddressToken& session)>& send) {
  bridge::OperationScope scope;
  if (account_moved()) return fail(bridge::kAccountChangedText);
  auto session = TRY(bridge::load_bridge_session());
  TRY_STATUS(bridge::ensure_account_unchanged());
  return send(session);
}

// The topic is passed as a view only when given. The answer keeps the HTTP status alongside the
// body.
Result<json> agent_service_call(const std::string& agent_id, std::string_view method, std::string_view suffix,
                                const std::optional<std::string>& topic, const std::optional<json>& body) {
  ZuraRouteScope route(agent_id);
  ServiceBase service = TRY(agent_service_base(agent_id));
  std::optional<std::string_view> topic_view;
  if (topic) topic_view = *topic;
  std::string url = bridge::bridge_agent_subpath_url(service.base, service.agent_id, suffix, topic_view);
  return bridge::bridge_call_status_body(method, url, body);
}

}  // namespace novra::conversations
