/*
 * Fills in the login of a stored session that lacks one. restore_session_login returns the fields
 * at once when the login is known, or an empty optional when there is no usable session. Otherwise
 * it asks /auth/me, requires the same tenant, and under session_lock re-reads session.json. It
 * writes the login back only if the token, address and tenant still match.
 * restore_login_thread_spawn runs this on a detached thread and only logs failures.
 */
#include "bridge/login_restore.hpp"

#include <nlohmann/json.hpp>

#include <thread>

#include "bridge/bridge_requests.hpp"
#include "bridge/shared_clients.hpp"
#include "model/json_reader.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"

namespace novra::bridge {

using json = nlohmann::json;

Result<std::optional<BridgeSessionFields>> restore_session_login() {
  auto path = TRY(session_path());
  auto read = read_state_file(path);
  if (!read)
    return fail("Не удалось прочитать вход NOVRA: " + read.error() + ". Вход в ZURA не начат.");
  // No file, unparsable JSON or missing fields all mean nothing to restore, not an error.
  if (!*read) return std::optional<BridgeSessionFields>();
  auto v = model::parse_json(**read);
  if (!v) return std::optional<BridgeSessionFields>();
  auto fields = session_fields(*v);
  if (!fields) return std::optional<BridgeSessionFields>();
  if (!model::trim_unicode(fields->login).empty()) return fields;

  const std::string unknown =
      "Не удалось узнать логин NOVRA. Проверьте связь с мостом и попробуйте ещё раз. Вход в ZURA не начат.";
  http::Request r = bridge_get(fields->bridge_url + "/auth/me");
  r.timeout = std::chrono::seconds(15);
  r.headers.emplace_back("Authorization", "Bearer " + fields->session_token);
  auto out = http_agent().send(r);
  if (!out || out->status < 200 || out->status > 299) return fail(unknown);
  auto me = model::parse_json(out->body);
  if (!me || !me->is_object() || !me->contains("login") || !(*me)["login"].is_string()) return fail(unknown);
  std::string login(model::trim_unicode((*me)["login"].get<std::string>()));
  if (login.empty()) return fail(unknown);
  std::string tenant = me->contains("tenant") ? tenant_id_of((*me)["tenant"]) : "";
  // A tenant missing from the answer counts as a different one.
  if (tenant.empty() || tenant != fields->tenant_id)
    return fail("Мост назвал другой кабинет NOVRA. Проверьте вход в NOVRA. Вход в ZURA не начат.");

  std::lock_guard lock(session_lock());
  const std::string changed = "Вход NOVRA сменился. Повторите вход в ZURA.";
  // The file is read again under the lock because it may have been replaced during the network
  // call; the match below keeps one session's login out of another's file.
  auto again = read_state_file(path);
  if (!again || !*again) return fail(changed);
  auto now = model::parse_json(**again);
  if (!now) return fail(changed);
  auto now_fields = session_fields(*now);
  if (!now_fields || now_fields->session_token != fields->session_token ||
      now_fields->bridge_url != fields->bridge_url || now_fields->tenant_id != fields->tenant_id)
    return fail(changed);
  (*now)["login"] = login;
  std::string bytes;
  try {
    // dump can throw, for instance on strings that aren't valid UTF-8, so the error is turned into
    // a session-write failure.
    bytes = now->dump(2);
  } catch (const std::exception& e) {
    return fail(session_write_error(e.what()));
  }
  TRY_STATUS(write_file_atomic(path, bytes));
  app_log("bridge", "логин старой сессии NOVRA восстановлен через /auth/me");
  fields->login = login;
  return fields;
}

void restore_old_session_login() {
  auto r = restore_session_login();
  if (!r) app_log("bridge", "восстановление логина старой сессии NOVRA: " + r.error());
}

void restore_login_thread_spawn() {
  try {
    // If the thread can't be created the exception is swallowed and no restore happens.
    std::thread(restore_old_session_login).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace novra::bridge
