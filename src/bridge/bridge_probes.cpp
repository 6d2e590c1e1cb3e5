/*
 * Three bridge requests built on the stored profile and session: a reachability ping, the
 * signed-in person's /auth/me, and a fetch of the agent list. The fetch converts the bridge's
 * answer into local agents and saves them. Before saving, it re-reads the session under
 * session_lock and refuses when the person changed meanwhile; it then holds agents_lock while
 * merging in the zura agents kept from the previous list.
 */
#include "bridge/bridge_probes.hpp"

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/password_login.hpp"
#include "agents/registry.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/session_refresh.hpp"
#include "bridge/shared_clients.hpp"
#include "bridge/text_util.hpp"
#include "model/agent.hpp"
#include "model/bridge_answers.hpp"
#include "model/json_reader.hpp"
#include "model/plain_values.hpp"
#include "shell/atomic_write.hpp"
#include "shell/app_log.hpp"

namespace novra::bridge {

using json = nlohmann::json;

Status bridge_ping() {
  std::string address = TRY(load_bridge_profile_url());
  http::Request r = bridge_get(address + "/");
  r.timeout = std::chrono::seconds(6);
  auto out = http_agent().send(r);
  // Any completed transfer counts, whatever its HTTP status.
  if (out) return {};
  if (auto text = entrance_failover(out.error(), address)) return fail(*text);
  return fail("bridge unreachable: " + out.error().message);
}

Result<json> bridge_auth_me() {
  OperationScope scope;
  BridgeAddressToken session = TRY(load_bridge_session());
  // Stops before any request when the account changed after the scope began.
  if (scope.generation() != current_account_generation()) {
    app_log("chat", "операция прежнего аккаунта остановлена до запроса к мосту");
    return fail(kAccountChangedText);
  }
  return bridge_call_status_body("GET", session.bridge_url + "/auth/me", std::nullopt);
}

Result<std::string> bridge_fetch_agents() {
  auto path = TRY(session_path());
  auto read = read_state_file(path);
  if (!read) return fail("Не удалось прочитать session.json: " + read.error());
  if (!*read) return fail(kNoSessionText);
  auto session = model::parse_json(**read);
  if (!session) return fail("Ошибка разбора session.json: " + session.error());
  if (model::text_member(*session, "bridgeUrl").empty()) return fail("В session.json нет bridgeUrl");
  std::string token = model::text_member(*session, "sessionToken");
  if (token.empty()) return fail(session_token_missing_error());
  // The identity before the request; it is compared with the file after the answer to catch a
  // sign-out or a change of person.
  auto before = session_fields(*session);
  std::string bridge = trim_trailing_slashes(model::text_member(*session, "bridgeUrl"));

  std::string url = bridge + "/api/agents";
  auto out = bridge_agents_request(url, token);
  // One refresh and retry on 401 or 403; a failed refresh is returned as the error.
  if (out && (out->status == 401 || out->status == 403)) {
    token = TRY(refresh_bridge_session(token));
    out = bridge_agents_request(url, token);
  }
  if (!out || out->status >= 400) return fail(bridge_agents_error(out, url));
  auto answer = model::parse_json(out->body);
  if (!answer) return fail(bridge_non_json_error(answer.error()));
  // Accepts a bare array or an object whose "agents" member is an array.
  if (!answer->is_array() && !(answer->is_object() && answer->contains("agents") && (*answer)["agents"].is_array()))
    return fail("Мост вернул неожиданный формат (ожидался массив агентов)");
  auto local = agents::list_agents();
  auto picture = [&](std::string_view id, std::string_view avatar, const std::optional<std::string>& kept) {
    return agent_picture({id, avatar, kept, bridge, token});
  };
  // The current local agents go to the conversion; an unreadable list counts as empty.
  std::vector<model::Agent> converted = model::bridge_agents_from_answer(
      *answer, bridge, token, local ? *local : std::vector<model::Agent>{}, picture);

  std::lock_guard session_guard(session_lock());
  auto again = read_state_file(path);
  std::optional<BridgeSessionFields> now_fields;
  if (again && *again)
    if (auto now = model::parse_json(**again)) now_fields = session_fields(*now);
  if (!before || !now_fields || !same_session_identity(*before, *now_fields)) {
    app_log("bridge", "список агентов пришёл после выхода или смены человека — не сохраняю");
    return fail("Сессия сменилась — войдите снова");
  }
  for (auto& a : converted)
    if (a.connector.kind == "http" && a.connector.token == token) a.connector.token = now_fields->session_token;

  // Taken after session_lock, which is still held.
  std::lock_guard agents_guard(agents::agents_lock());
  auto previous = agents::list_agents();
  std::vector<model::Agent> next = converted;
  if (previous)
    for (const auto& a : *previous)
      if (a.id.starts_with("zura~") || (a.connector.url && zura_is_service_url(*a.connector.url))) next.push_back(a);
  TRY_STATUS(agents::save_agents(next));
  // Returns only the converted bridge agents, not the kept ones.
  return model::serialize_agent_list(converted);
}

}  // namespace novra::bridge
