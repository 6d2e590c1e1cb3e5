/*
 * Builds, sends and interprets authorised requests to the signed-in bridge. Every request starts
 * in make, which passes the URL through on_active_entrance. bridge_request_with_device then adds
 * the bearer token, the device header and the JSON body. bridge_send_once turns the outcome into a
 * BridgeAnswer or one user text, asking entrance_failover first on transport errors.
 * bridge_send_with_session adds one refresh-and-repeat after a 401, and bridge_json_call and
 * bridge_call_status_body shape its answer for their callers; bridge_get_with_session is a
 * separate GET path that keeps the raw response.
 */
#include "bridge/bridge_requests.hpp"

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/session_refresh.hpp"
#include "bridge/shared_clients.hpp"
#include "bridge/text_util.hpp"
#include "model/json_reader.hpp"
#include "model/unicode.hpp"
#include "shell/device_id.hpp"
#include "shell/helpers.hpp"

namespace novra::bridge {

using json = nlohmann::json;

namespace {

// Every builder in this file starts here, so no request leaves with the caller's URL unmapped by
// on_active_entrance.
http::Request make(std::string_view method, std::string_view url) {
  http::Request r;
  r.method = std::string(method);
  r.url = on_active_entrance(url);
  return r;
}

// An absent device id becomes "", and bridge_request_with_device adds no X-Device-Token header for
// an empty id.
std::string device_or_empty() {
  auto id = device_id();
  return id ? *id : std::string();
}

}  // namespace

http::Request bridge_get(std::string_view url) { return make("GET", url); }
http::Request bridge_post(std::string_view url) { return make("POST", url); }
http::Outcome send_on_agent(const http::Request& request) { return http_agent().send(request); }
http::Outcome send_on_agent_alt(const http::Request& request) { return http_agent_alt().send(request); }

std::string bridge_agent_subpath_url(std::string_view base, std::string_view agent_id, std::string_view suffix,
                                     std::optional<std::string_view> topic) {
  std::string url = trim_trailing_slashes(base) + "/api/agents/" + percent_encode_segment(agent_id) + "/" +
                    std::string(suffix);
  // An empty topic is treated like no topic, so no bare "?topic=" is ever appended.
  if (topic && !topic->empty()) url += "?topic=" + percent_encode_segment(*topic);
  return url;
}

http::Outcome bridge_request_with_device(std::string_view method, std::string_view url,
                                         const std::optional<json>& body, std::string_view device_id,
                                         std::string_view token, const http::Client* client) {
  http::Request r = make(method, url);
  r.timeout = std::chrono::seconds(30);
  r.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (!device_id.empty()) r.headers.emplace_back("X-Device-Token", std::string(device_id));
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body->dump();
  }
  // With no client given the request goes on http_agent().
  return (client ? *client : http_agent()).send(r);
}

Result<BridgeAnswer> bridge_send_once(const http::Outcome& outcome, std::string_view target) {
  if (!outcome) {
    // A text from entrance_failover takes precedence over the generic connection-failure text.
    if (auto text = entrance_failover(outcome.error(), target)) return fail(*text);
    return fail("Не удалось соединиться с мостом: " + outcome.error().message);
  }
  return bridge_answer_of(*outcome);
}

BridgeAnswer bridge_answer_of(const http::Response& response) {
  // The status survives even when the body is dropped, so a 401 still triggers the refresh and
  // error mapping falls back to its status-based texts.
  if (response.body.size() > kMaxAnswerBody || !is_valid_utf8(response.body)) return {response.status, {}};
  return {response.status, response.body};
}

Result<BridgeAnswer> bridge_send_with_session(std::string_view method, std::string_view url,
                                              const std::optional<json>& body, bool send_device,
                                              std::string_view token,
                                              const std::optional<BridgeSessionFields>& expected,
                                              const http::Client* client) {
  // The device id is read once and reused for the repeat, so both attempts carry the same header.
  std::string device = send_device ? device_or_empty() : std::string();
  auto first = bridge_send_once(bridge_request_with_device(method, url, body, device, token, client), url);
  // Only a 401 leads to a refresh; transport failures and every other status are returned from the
  // first attempt as they are.
  if (!first || first->status != 401) return first;
  auto fresh = refresh_bridge_session(std::string(token));
  // When the refresh fails the first 401 answer is returned, so the caller maps it to the
  // session-expired text.
  if (!fresh) return first;
  if (expected) {
    auto now = load_bridge_session_full();
    // The repeat is skipped when session.json can't be read, holds a different token, or names
    // another account; the first 401 answer is returned instead.
    if (!now || now->session_token != *fresh || !same_session_identity(*now, *expected)) return first;
  }
  // The second answer is final even if it is another 401; there is no second refresh.
  return bridge_send_once(bridge_request_with_device(method, url, body, device, *fresh, client), url);
}

Result<json> bridge_json_call(std::string_view method, std::string_view url, const std::optional<json>& body,
                              bool send_device) {
  std::string token = TRY(load_session_checked(url));
  BridgeAnswer answer = TRY(bridge_send_with_session(method, url, body, send_device, token));
  // Any status outside 200..299 becomes one text from bridge_error_message, which also covers a
  // 401 left after the refresh.
  if (answer.status < 200 || answer.status > 299) return fail(bridge_error_message(answer.status, answer.body));
  // A 2xx body that is empty or only whitespace, including one dropped by bridge_answer_of, yields
  // {"ok": true}.
  if (model::trim_unicode(answer.body).empty()) return json{{"ok", true}};
  auto parsed = model::parse_json(answer.body);
  if (!parsed) return fail(bridge_non_json_error(parsed.error()));
  return *parsed;
}

Result<json> bridge_call_status_body(std::string_view method, std::string_view url, const std::optional<json>& body) {
  std::string token = TRY(load_session_checked(url));
  BridgeAnswer answer = TRY(bridge_send_with_session(method, url, body, true, token));
  auto parsed = model::parse_json(answer.body);
  // Every status is passed on; a body that does not parse, or was dropped by bridge_answer_of,
  // becomes {}.
  return json{{"status", answer.status}, {"body", parsed ? *parsed : json::object()}};
}

http::Outcome bridge_get_request(std::string_view url, std::string_view token, int timeout_sec) {
  http::Request r = bridge_get(url);
  r.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  r.timeout = std::chrono::seconds(timeout_sec);
  return http_agent().send(r);
}

std::string bridge_get_error(const http::Outcome& outcome, std::string_view url) {
  if (!outcome) {
    if (auto text = entrance_failover(outcome.error(), url)) return *text;
    return "Не удалось соединиться с мостом: " + outcome.error().message;
  }
  return bridge_error_message(outcome->status, outcome->body);
}

Result<http::Response> bridge_get_with_session(std::string_view url, int timeout_sec) {
  std::string token = TRY(load_session_checked(url));
  auto first = bridge_get_request(url, token, timeout_sec);
  // Any status below 400, 3xx included, counts as success and the response is returned whole.
  if (first && first->status < 400) return *first;
  // Transport failures and non-401 errors fail at once without a refresh.
  if (!first || first->status != 401) return fail(bridge_get_error(first, url));
  auto fresh = refresh_bridge_session(token);
  // A failed refresh reports the session-expired text, not the bridge's 401 body.
  if (!fresh) return fail(session_expired_error());
  auto again = bridge_get_request(url, *fresh, timeout_sec);
  if (again && again->status < 400) return *again;
  return fail(bridge_get_error(again, url));
}

http::Outcome bridge_agents_request(std::string_view url, std::string_view token) {
  return bridge_get_request(url, token, 30);
}

std::string bridge_agents_error(const http::Outcome& outcome, std::string_view url) {
  if (!outcome) {
    if (auto text = entrance_failover(outcome.error(), url)) return *text;
    return "Не удалось получить список агентов: " + outcome.error().message;
  }
  // Unlike bridge_error_message, a 403 here also reads as an expired session.
  if (outcome->status == 401 || outcome->status == 403) return session_expired_error();
  return "Ошибка мосте (HTTP " + std::to_string(outcome->status) + "): " + peer_text(outcome->body);
}

// Only a JSON object whose "error" member is a string that is still non-empty after peer_text
// gives a text.
std::optional<std::string> bridge_error_text(std::string_view body) {
  auto v = model::parse_json(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("error");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  std::string text = peer_text(it->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::string bridge_error_message(int status, std::string_view body) {
  // Checks run in order: 401, 403 (its error text or a fixed text), 451 as "CONSENT_REQUIRED:"
  // plus the trimmed body, then any error member. For example, status 500 with body {"error":"x"}
  // gives peer_text("x"), and a body without one gives the generic text with "HTTP 500".
  if (status == 401) return session_expired_error();
  if (status == 403) return bridge_error_text(body).value_or("Недоступно для этого подключения");
  if (status == 451) return "CONSENT_REQUIRED:" + std::string(model::trim_unicode(body));
  if (auto text = bridge_error_text(body)) return *text;
  return "Мост вернул ошибку (HTTP " + std::to_string(status) + "): " + peer_text(body);
}

std::string bridge_non_json_error(std::string_view e) { return "Мост вернул не-JSON: " + std::string(e); }
std::string session_expired_error() { return "Сессия истекла — войдите снова"; }
std::string refresh_non_json_error(std::string_view e) { return "Мост вернул не-JSON на refresh: " + std::string(e); }
std::string refresh_no_token_error() { return "Мост не вернул sessionToken при refresh"; }

}  // namespace novra::bridge
