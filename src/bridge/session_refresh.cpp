/*
 * Renews the window's session token after the bridge refuses it. refresh_bridge_session holds
 * session_lock through the whole exchange. It checks the refused token against the stored one and
 * posts the refresh token to /auth/refresh. On a 401 or 403 it either gets a fresh owner-key
 * session for an own-bridge window or remembers the refresh token as refused. It then writes the
 * new session with a "refreshedFrom" list and hands the fresh token to the agents. Refused refresh
 * tokens are kept process-wide as SHA-256 digests in a queue of at most 8, guarded by
 * g_refused_mu.
 */
#include "bridge/session_refresh.hpp"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

#include "bridge/bridge_agents.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/own_bridge.hpp"
#include "bridge/own_bridge_window.hpp"
#include "bridge/session_file.hpp"
#include "bridge/shared_clients.hpp"
#include "bridge/text_util.hpp"
#include "model/json_reader.hpp"
#include "model/plain_values.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"

namespace novra::bridge {

using json = nlohmann::json;
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

namespace {

std::mutex g_refused_mu;
std::deque<Digest> g_refused;  // oldest first, at most 8

Digest digest_of(std::string_view text) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

// Reads session.json as JSON; nullopt when unreadable or not JSON.
std::optional<json> read_session_value(const std::filesystem::path& path) {
  auto read = read_state_file(path);
  if (!read || !*read) return std::nullopt;
  auto value = model::parse_json(**read);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// A digest already present is not added again; at 8 entries the oldest is dropped first.
void remember_refused_refresh_token(std::string_view refresh_token) {
  Digest d = digest_of(refresh_token);
  std::lock_guard lock(g_refused_mu);
  if (std::find(g_refused.begin(), g_refused.end(), d) != g_refused.end()) return;
  if (g_refused.size() >= 8) g_refused.pop_front();
  g_refused.push_back(d);
}

// The digest is removed, so each remembered token answers true only once.
bool take_refused_refresh_token(std::string_view refresh_token) {
  Digest d = digest_of(refresh_token);
  std::lock_guard lock(g_refused_mu);
  auto before = g_refused.size();
  std::erase(g_refused, d);
  return g_refused.size() != before;
}

std::vector<std::string> session_refreshed_from(const json& session) {
  std::vector<std::string> out;
  if (!session.is_object()) return out;
  auto it = session.find("refreshedFrom");
  if (it == session.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// A new session is issued only when the running own bridge has exactly the session's base URL;
// otherwise the session counts as expired.
Result<json> renew_own_bridge_window_session(std::string_view bridge_url) {
  auto own = own_bridge_running();
  if (!own || own->base_url != bridge_url) return fail(session_expired_error());
  json answer = TRY(bridge_local_session_login(own->base_url, own->owner_key));
  app_log("bridge", "сессия окна у своего моста не продлилась: выдана новая по ключу владельца");
  return answer;
}

Result<std::string> refresh_bridge_session(const std::string& refused_token) {
  std::lock_guard lock(session_lock());
  // When zura_refresh_session yields a value, that value is returned before session.json is read.
  if (auto zura = zura_refresh_session(refused_token)) return *zura;

  auto path = session_path();
  if (!path) return fail(path.error());
  auto stored = read_session_value(*path);
  if (!stored || model::text_member(*stored, "bridgeUrl").empty()) return fail(session_expired_error());
  std::string bridge = trim_trailing_slashes(model::text_member(*stored, "bridgeUrl"));

  std::string current = model::text_member(*stored, "sessionToken");
  if (current.empty()) return fail("Сессия сменилась — войдите снова");  // nothing to refresh: treat as changed
  // Another caller may already have refreshed. If the refused token is in refreshedFrom, the
  // current token is returned without a request. Example: stored "B" with refreshedFrom ["A"] and
  // refused "A" returns "B".
  if (current != refused_token) {
    auto from = session_refreshed_from(*stored);
    if (std::find(from.begin(), from.end(), refused_token) != from.end()) return current;
    return fail("Сессия сменилась — войдите снова");
  }
  // Sessions from a sign-in link are never refreshed; the user must connect again.
  auto link = stored->find("link");
  if (link != stored->end() && link->is_boolean() && link->get<bool>())
    return fail("Ключ из ссылки больше не принимается. Выйдите из аккаунта и подключитесь по новой ссылке с основного компьютера");
  std::string refresh_token = model::text_member(*stored, "refreshToken");
  if (refresh_token.empty()) return fail(session_expired_error());
  bool own_window = session_is_own_bridge_window(*stored);

  std::string url = bridge + "/auth/refresh";
  http::Request r = bridge_post(url);
  r.timeout = std::chrono::seconds(30);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json{{"refreshToken", refresh_token}}.dump();
  auto out = http_agent().send(r);

  json answer;
  if (!out) {
    if (auto text = entrance_failover(out.error(), url)) return fail(*text);
    return fail("Не удалось обновить сессию — проверьте сеть (" + out.error().message + ")");
  }
  // own_window was decided before the request from the stored session, so the owner-key fallback
  // applies only to sessions that were window sessions.
  if (out->status == 401 || out->status == 403) {
    if (own_window) {
      answer = TRY(renew_own_bridge_window_session(bridge));
    } else {
      remember_refused_refresh_token(refresh_token);
      return fail(session_expired_error());
    }
  } else if (out->status >= 400) {
    // Any other status of 400 or more is an error; all lower statuses are parsed as the answer.
    return fail("Ошибка обновления сессии (HTTP " + std::to_string(out->status) + "): " + peer_text(out->body));
  } else {
    auto parsed = model::parse_json(out->body);
    if (!parsed) return fail(refresh_non_json_error(parsed.error()));
    answer = std::move(*parsed);
  }

  std::string fresh = model::text_member(answer, "sessionToken");
  if (fresh.empty()) return fail(refresh_no_token_error());

  json next = json::object();
  next["bridgeUrl"] = bridge;
  next["expiresAt"] = answer.contains("expiresAt") && answer["expiresAt"].is_string() ? answer["expiresAt"] : json();
  // "local" is set so the new session is still seen as a window session by
  // session_is_own_bridge_window.
  if (own_window) next["local"] = true;
  next["login"] = stored->contains("login") ? (*stored)["login"] : json();
  std::string new_refresh = model::text_member(answer, "refreshToken");
  // When the bridge sends no new refresh token, the old one is kept.
  next["refreshToken"] = new_refresh.empty() ? refresh_token : new_refresh;
  json from = json::array({refused_token});
  auto older = session_refreshed_from(*stored);
  // The refused token comes first, then at most 4 older ones, so the list holds at most 5.
  // Example: older [A,B,C,D,E] with refused X gives [X,A,B,C,D].
  for (std::size_t i = 0; i < older.size() && i < 4; ++i) from.push_back(older[i]);
  next["refreshedFrom"] = from;
  next["sessionToken"] = fresh;
  if (answer.is_object() && answer.contains("tenant")) next["tenant"] = answer["tenant"];
  else if (stored->contains("tenant")) next["tenant"] = (*stored)["tenant"];
  else next["tenant"] = json::object();
  std::string bytes = TRY(serialize_session(next));

  // The stored token is checked again right before the write. If it is no longer the refused
  // token, nothing is written.
  auto again = read_session_value(*path);
  if (!again || model::text_member(*again, "sessionToken") != refused_token) return fail("Сессия сменилась — войдите снова");
  TRY_STATUS(write_file_atomic(*path, bytes));
  // The agents receive the fresh token only after the file is written; if this fails, the error is
  // returned although the file already holds the new token.
  TRY(put_session_token_into_agents(bridge, fresh));
  app_log("bridge", "sessionToken обновлён по refresh (после 401)");
  return fresh;
}

#ifdef NOVRA_TEST_HOOKS
void testing_forget_refused_tokens() {
  std::lock_guard lock(g_refused_mu);
  g_refused.clear();
}
#endif

}  // namespace novra::bridge
