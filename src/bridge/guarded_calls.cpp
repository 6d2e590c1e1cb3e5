/*
 * Wraps bridge calls in the account checks. account_moved compares this thread's operation-context
 * generation with the current account generation. The guarded calls open an OperationScope, check
 * the account before sending, and then call bridge_json_call on the agent or session base;
 * agent_service_call takes no scope and no check and returns the answer through
 * bridge_call_status_body.
 */
#include "bridge/guarded_calls.hpp"

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/agent_base.hpp"
#include "bridge/bridge_requests.hpp"

namespace novra::bridge {

using json = nlohmann::json;

namespace {

// With no operation context set there is no snapshot to compare, so the account never counts as
// moved.
bool account_moved() {
  return operation_context_set() && operation_context_generation() != current_account_generation();
}

}  // namespace

Result<BridgeSessionFields> session_for_operation() {
  if (account_moved()) return fail(kAccountChangedText);
  return load_bridge_session_full();
}

Result<json> guarded_agent_call(const std::string& agent_id, std::string_view method, std::string_view suffix,
                                const std::optional<json>& body) {
  OperationScope scope;
  TRY_STATUS(ensure_account_unchanged());
  ZuraRouteScope route(agent_id);
  AgentBase agent = TRY(bridge_agent_base(agent_id));
  return bridge_json_call(method, agent.base + std::string(suffix), body, false);
}

Result<json> guarded_session_call(std::string_view method, std::string_view path, const std::optional<json>& body,
                                  bool send_device) {
  return guarded_session_frame([&](const BridgeAddressToken& session) {
    return bridge_json_call(method, session.bridge_url + std::string(path), body, send_device);
  });
}

Result<json> guarded_session_frame(const std::function<Result<json>(const BridgeAddressToken& session)>& send) {
  OperationScope scope;
  // The account is checked before session.json is read and again afterwards through
  // ensure_account_unchanged, so a switch during the read stops the call before send runs.
  if (account_moved()) return fail(kAccountChangedText);
  auto session = TRY(load_bridge_session());
  TRY_STATUS(ensure_account_unchanged());
  return send(session);
}

Result<json> agent_service_call(const std::string& agent_id, std::string_view method, std::string_view suffix,
                                const std::optional<std::string>& topic, const std::optional<json>& body) {
  ZuraRouteScope route(agent_id);
  ServiceBase service = TRY(agent_service_base(agent_id));
  std::optional<std::string_view> topic_view;
  if (topic) topic_view = *topic;
  std::string url = bridge_agent_subpath_url(service.base, service.agent_id, suffix, topic_view);
  return bridge_call_status_body(method, url, body);
}

}  // namespace novra::bridge
