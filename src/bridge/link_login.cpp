/*
 * Signs the window in with a connection link. bridge_link_login parses the card, refuses the
 * host's own public address, asks the card's bridge /auth/me with the key as bearer token, and
 * turns failures into LINK: codes. On success it writes a link session and bumps the account
 * generation under login_lock, then clears the window-local mark outside the lock.
 */
#include "bridge/link_login.hpp"

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/connect_link.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/password_login.hpp"
#include "bridge/session_file.hpp"
#include "model/json_reader.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"

namespace novra::bridge {

using json = nlohmann::json;

namespace {

std::string link_code(std::string_view code) { return "LINK:" + std::string(code); }
std::string server_code(int status) { return "LINK:server:" + std::to_string(status); }

}  // namespace

Result<json> bridge_link_login(const std::string& link) {
  auto card = parse_connection_link(link);
  if (!card) return fail(link_code(link_error_text(card.error())));
  // The comparison is plain text equality with host_public_url, so only an identical form of the
  // address counts as self.
  if (auto own = host_public_url(); own && *own == card->url) return fail(link_code("self"));

  json result;
  {
    std::lock_guard lock(login_lock());
    http::Request r = bridge_get(card->url + "/auth/me");
    r.headers.emplace_back("Authorization", "Bearer " + card->key);
    r.timeout = std::chrono::seconds(20);
    auto out = send_on_agent_alt(r);
    if (!out) return fail(link_code("offline"));
    int status = out->status;
    // Statuses map to codes: 401 and 403 give refused, 429 gives busy, and 502 to 504 give
    // offline. Any other non-200 carries its number, so 500 becomes "LINK:server:500".
    if (status == 401 || status == 403) return fail(link_code("refused"));
    if (status == 429) return fail(link_code("busy"));
    if (status == 502 || status == 503 || status == 504) return fail(link_code("offline"));
    if (status != 200) return fail(server_code(status));
    auto me = model::parse_json(out->body);
    if (!me) return fail(server_code(200));
    std::string login;
    if (me->is_object() && me->contains("login") && (*me)["login"].is_string())
      login = std::string(model::trim_unicode((*me)["login"].get<std::string>()));
    // An answer with a missing or blank login means the key names no one, so it is treated as
    // refused.
    if (login.empty()) return fail(link_code("refused"));
    json tenant = me->contains("tenant") && (*me)["tenant"].is_object() ? (*me)["tenant"] : json::object();
    std::string tenant_id = tenant_id_of(tenant);

    auto path = TRY(session_path());
    auto previous = previous_session_identity(path);
    // Whether the account changes is decided from the session on disk before the new bytes are
    // handed to bump_account_generation.
    bool changed = account_changes(previous, login, card->url, tenant_id);
    json session = {{"bridgeUrl", card->url}, {"expiresAt", nullptr}, {"link", true},         {"login", login},
                    {"refreshToken", nullptr}, {"sessionToken", card->key}, {"tenant", tenant}};
    std::string bytes = TRY(serialize_session(session));
    TRY_STATUS(bump_account_generation(changed, login, previous, path, bytes));
    app_log("bridge", "окно вошло по ссылке подключения");
    result = {{"bridge", card->url}, {"login", login}, {"ok", true}, {"tenant", tenant}};
  }
  // This runs outside the lock, and a failure is only logged; the sign-in still succeeds.
  if (auto cleared = host_set_window_local(false); !cleared)
    app_log("bridge", "вход по ссылке: пометку входа окна в свой мост снять не удалось: " + cleared.error());
  return result;
}

}  // namespace novra::bridge
