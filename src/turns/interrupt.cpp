/*
 * Asks an HTTP agent server to stop a running turn and turns its answer into a status with a
 * message for the user. interrupt_agent_turn finds the agent and accepts only the "http" connector
 * kind. http_interrupt_turn posts the subagent and topic to the connector's base address plus
 * "/interrupt", retrying once with a refreshed session after a 401. interrupt_result_from_answer
 * then maps the status code and body to "interrupted", "busy", "idle", "unsupported" or "failed",
 * and interrupt_result_json renders the result for the caller.
 */
#include "turns/interrupt.hpp"

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/session_refresh.hpp"
#include "model/json_reader.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "turns/agent_lookup.hpp"
#include "turns/http_connector.hpp"
#include "turns/record_json.hpp"

namespace novra::turns {
namespace {

using nlohmann::json;

constexpr const char* kUpdateServer = "Остановка недоступна: обновите сервер.";
constexpr const char* kBusy = "Этот ход из приложения не прервать: дождитесь ответа агента.";

http::Outcome interrupt_request(const std::string& address, const std::string& body,
                                const std::optional<std::string>& token) {
  http::Request req = bridge::bridge_post(address);
  req.timeout = std::chrono::seconds(15);
  req.headers.emplace_back("Content-Type", "application/json");
  if (token && !token->empty()) req.headers.emplace_back("Authorization", "Bearer " + *token);
  req.body = body;
  return bridge::send_on_agent(req);
}

}  // namespace

InterruptResult make_interrupt_result(std::string status, std::string message) {
  return InterruptResult{std::move(status), std::move(message)};
}

// For example, 200 with {"interrupted":false} gives "idle" and 200 with {} gives "unsupported".
// 404 with {"error":"Not Found"} counts as plain and also gives "unsupported", while 404 with any
// other error text gives "failed" with that text.
InterruptResult interrupt_result_from_answer(int status, std::string_view body) {
  json answer = model::parse_json_or_discarded(body);
  // An unreadable body becomes null, so every is_object() check below is false and the status
  // alone decides.
  if (answer.is_discarded()) answer = nullptr;
  std::string error;
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
    error = std::string(model::trim_unicode(answer["error"].get<std::string>()));
  // An empty error and a bare "not found" say nothing beyond the status.
  bool plain = error.empty() || model::ascii_lower(error) == "not found";
  if (status >= 200 && status <= 299) {
    auto flag = [&](const char* key) { return answer.is_object() && answer.value(key, json()) == json(true); };
    if (flag("interrupted")) return make_interrupt_result("interrupted", "Останавливаю агента.");
    if (flag("busy")) return make_interrupt_result("busy", kBusy);
    // An "interrupted" key that is not true, such as false, marks a server that understood the
    // request but had nothing running.
    if (answer.is_object() && answer.contains("interrupted"))
      return make_interrupt_result("idle", "Агент сейчас ничего не делает, прерывать нечего.");
    return make_interrupt_result("unsupported", kUpdateServer);
  }
  if (status == 404 || status == 405)
    return plain ? make_interrupt_result("unsupported", kUpdateServer) : make_interrupt_result("failed", error);
  if (status == 409) return make_interrupt_result("busy", plain ? kBusy : error);
  if (plain)
    return make_interrupt_result("failed",
                                 "Не удалось прервать ход: сервер ответил кодом " + std::to_string(status) + ".");
  return make_interrupt_result("failed", error);
}

InterruptResult http_interrupt_turn(const std::string& agent_id, const Connector& connector,
                                    const std::optional<std::string>& topic) {
  if (!connector.url) return make_interrupt_result("unsupported", kUpdateServer);
  std::string address = http_base_address(*connector.url) + "/interrupt";
  json body = json::object();
  if (auto sub = after_first_slash(agent_id)) body["subagent"] = *sub;
  if (topic && !topic->empty()) body["topicId"] = *topic;
  std::optional<std::string> token = connector.token;
  http::Outcome outcome = interrupt_request(address, body.dump(), token);
  // The refresh happens once and only when a token was sent; a 401 without one is mapped like any
  // other status.
  if (outcome && outcome->status == 401 && token && !token->empty()) {
    auto fresh = bridge::refresh_bridge_session(*token);
    if (!fresh) return make_interrupt_result("failed", fresh.error());
    // An empty refreshed token sends the retry without an Authorization header.
    token = fresh->empty() ? std::nullopt : std::optional<std::string>(*fresh);
    outcome = interrupt_request(address, body.dump(), token);
  }
  // On a transport failure, entrance_failover may supply a text for this address; otherwise a
  // generic message is used.
  if (!outcome) {
    if (auto text = bridge::entrance_failover(outcome.error(), address)) return make_interrupt_result("failed", *text);
    return make_interrupt_result("failed", "Не удалось связаться с сервером, чтобы прервать ход.");
  }
  return interrupt_result_from_answer(outcome->status, outcome->body);
}

Result<InterruptResult> interrupt_agent_turn(const std::string& agent_id, const std::optional<std::string>& topic) {
  bridge::OperationScope scope;
  Agent agent = TRY(find_turn_agent(agent_id));
  // A non-http agent gets an "unsupported" result rather than an error, so the caller still has a
  // message to show.
  if (agent.connector.kind != "http")
    return make_interrupt_result("unsupported", "Этого агента из приложения не прервать: он работает не через сервер.");
  InterruptResult result = http_interrupt_turn(agent_id, agent.connector, topic);
  bool with_topic = topic && !topic->empty();
  app_log("chat", "ход " + agent_id + (with_topic ? " (тема)" : "") + ": просьба прервать — " + result.status);
  return result;
}

std::string interrupt_result_json(const InterruptResult& result) {
  return "{\"status\":" + json_string(result.status) + ",\"message\":" + json_string(result.message) + "}";
}

}  // namespace novra::turns
