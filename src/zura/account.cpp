/*
 * Signs in to the remote service, reports status, signs out and deletes the account, all around a
 * locally stored session. Sign-in requires the main sign-in first. It then posts the credentials,
 * builds a session with the owner and tokens, and replaces any stored sign-in under the shared
 * session lock. Sign-out and deletion call the service first without the lock. They then take it
 * and re-read the stored state, so a sign-in made meanwhile is not erased. Server replies are
 * mapped to user-facing messages by status code and error code.
 */
#include "zura/account.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "bridge/login_restore.hpp"
#include "bridge/session_file.hpp"
#include "model/json_reader.hpp"
#include "model/plain_values.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "zura/service.hpp"

namespace novra::zura {

using json = nlohmann::json;

namespace {

// Shared by login and status, so both report the same fields.
json login_result(const json& session) {
  return json{{"account", account_label(session)},
              {"login", model::text_member(session, "login")},
              {"tenantName", tenant_name(session)}};
}

// The two error codes are checked before the status, so a 401 carrying either code gets its
// specific message rather than the wrong-password one. Any other status, such as 500, gives the
// not-answering text.
std::string login_error(const http::Response& answer) {
  std::string code = error_code(answer.body);
  if (code == "parol_smenili") return "Пароль изменён. Введите новый пароль.";
  if (code == "tenant_suspended") return "Работа кабинета приостановлена.";
  if (answer.status == 400 || answer.status == 401) return "Неверный логин или пароль";
  if (answer.status == 403) return "Доступ отключён";
  if (answer.status == 429) return "Слишком много попыток. Подождите и попробуйте позже.";
  return kNotAnsweringText;
}

// A JSON member copied as it came, or `otherwise` when absent.
json member_or(const json& answer, const char* key, json otherwise) {
  // A non-object answer and a missing key both give `otherwise`. A key that is present but null is
  // copied as null.
  if (answer.is_object()) {
    auto it = answer.find(key);
    if (it != answer.end()) return *it;
  }
  return otherwise;
}

// Unknown covers a request that got no reply as well as any status not listed below.
enum class DeleteOutcome { Deleted, WrongPassword, SessionExpired, NotOwner, RateLimited, Unknown };

constexpr const char* kSessionExpiredText = "Сессия истекла. Войдите снова перед удалением аккаунта.";

DeleteOutcome classify_deletion(const http::Outcome& out) {
  if (!out) return DeleteOutcome::Unknown;
  switch (out->status) {
    case 200:
      return DeleteOutcome::Deleted;
    case 401:
      // A 401 whose error code is session_expired means the token is dead. Any other 401 means the
      // password was rejected.
      return error_code(out->body) == "session_expired" ? DeleteOutcome::SessionExpired : DeleteOutcome::WrongPassword;
    case 403:
      return DeleteOutcome::NotOwner;
    case 429:
      return DeleteOutcome::RateLimited;
    default:
      return DeleteOutcome::Unknown;
  }
}

const char* outcome_name(DeleteOutcome o) {
  switch (o) {
    case DeleteOutcome::Deleted: return "Deleted";
    case DeleteOutcome::WrongPassword: return "WrongPassword";
    case DeleteOutcome::SessionExpired: return "SessionExpired";
    case DeleteOutcome::NotOwner: return "NotOwner";
    case DeleteOutcome::RateLimited: return "RateLimited";
    case DeleteOutcome::Unknown: return "Unknown";
  }
  // Reached only for a value outside the enum.
  return "Unknown";
}

const char* outcome_text(DeleteOutcome o) {
  switch (o) {
    case DeleteOutcome::Deleted: return "Аккаунт ZURA удалён.";
    case DeleteOutcome::WrongPassword: return "Неверный пароль. Аккаунт не удалён.";
    case DeleteOutcome::SessionExpired: return kSessionExpiredText;
    case DeleteOutcome::NotOwner: return "Удалить кабинет может только его владелец.";
    case DeleteOutcome::RateLimited: return "Слишком много попыток. Подождите и попробуйте позже.";
    // Unknown falls through to the generic message below, which asks the user to check before
    // retrying.
    case DeleteOutcome::Unknown: break;
  }
  return "Не удалось подтвердить удаление. Проверьте связь и состояние аккаунта перед новой попыткой.";
}

json delete_result(bool local_logout, std::string message) {
  // Every result built here has deleted true. localLogout tells whether the local sign-in is gone
  // too.
  return json{{"deleted", true}, {"localLogout", local_logout}, {"message", std::move(message)}};
}

}  // namespace

std::string erase_message(const EraseOutcome& failure) {
  if (failure.kind == EraseKind::AgentsNotRemoved)
    return "Вход ZURA стёрт, но агентов ZURA убрать не удалось. Перезапустите приложение.";
  // Any other kind gets this message.
  return "Не удалось стереть вход ZURA на этом компьютере. Закройте программы, которые могут держать файлы "
         "приложения, и попробуйте снова.";
}

Result<json> login(const std::string& login_text, const std::string& password) {
  auto person = TRY(bridge::restore_session_login());
  // A null restored login means the main sign-in is absent. Errors from restoring it propagate
  // through TRY.
  if (!person) return fail("Сначала войдите в NOVRA");
  // Only the login is trimmed. The password is sent exactly as typed.
  std::string trimmed(model::trim_unicode(login_text));
  if (trimmed.empty() || password.empty()) return fail("Введите логин и пароль ZURA");

  std::string body = json{{"device", "desktop"}, {"login", trimmed}, {"password", password}}.dump();
  auto out = post(api_url("/auth/login"), &body, nullptr, std::chrono::seconds(30));
  if (!out) return fail(kNotAnsweringText);
  if (out->status >= 400) return fail(login_error(*out));
  json answer = model::parse_json_or_discarded(out->body);
  if (answer.is_discarded()) return fail(kNotAnsweringText);
  std::string token = model::text_member(answer, "sessionToken");
  // A reply that parses but has no sessionToken is a failure of its own, separate from an
  // unreadable body.
  if (token.empty()) return fail(kLoginUnconfirmedText);
  std::string refresh = model::text_member(answer, "refreshToken");

  json session = json::object();
  session["bridgeUrl"] = std::string(kApiBase);
  session["expiresAt"] = member_or(answer, "expiresAt", nullptr);
  session["login"] = trimmed;
  session["owner"] = owner_to_json(Owner{person->bridge_url, person->login, person->tenant_id});
  // With no refresh token, the session token is stored in its place.
  session["refreshToken"] = refresh.empty() ? token : refresh;
  session["sessionToken"] = token;
  session["tenant"] = member_or(answer, "tenant", json::object());
  {
    // The old sign-in is erased and the new one saved under one lock, so no other session change
    // can land between the two.
    std::lock_guard lock(bridge::session_lock());
    erase_signin_quiet("новый вход в ZURA");
    TRY_STATUS(save_session(session));
  }
  app_log("zura", "вход в ZURA выполнен");
  return login_result(session);
}

Result<json> status() {
  auto session = TRY(load_session());
  // No stored session is a normal answer, not an error. Errors from loading still propagate.
  if (!session) return json{{"loggedIn", false}};
  json out = login_result(*session);
  out["loggedIn"] = true;
  return out;
}

Status logout() {
  auto session = load_session();
  // A load error is handled like an absent session here, not returned, so sign-out still erases
  // whatever is stored locally.
  if (!session || !*session) {
    std::lock_guard lock(bridge::session_lock());
    EraseOutcome erased = erase_signin("выход из ZURA без действующего входа");
    if (erased.kind != EraseKind::Erased) return fail(erase_message(erased));
    return {};
  }
  std::string token = session_token(**session);
  (void)post(api_url("/auth/logout"), nullptr, &token, std::chrono::seconds(8));

  std::lock_guard lock(bridge::session_lock());
  auto path = TRY(session_file());
  // A sign-in that replaced this one while the service was told stays.
  auto current = read_state_file(path);
  if (current && *current) {
    json now = model::parse_json_or_discarded(**current);
    const std::string* stored = now.is_discarded() ? nullptr : model::find_text(now, "sessionToken");
    // The stored token differs from the one signed out, so a newer sign-in replaced this one. It
    // is left in place and sign-out still succeeds. An unreadable file, or one without a token,
    // falls through to the erase.
    if (stored && *stored != token) return {};
  }
  EraseOutcome erased = erase_signin("выход из ZURA");
  if (erased.kind != EraseKind::Erased) return fail(erase_message(erased));
  return {};
}

Result<json> delete_account(const std::string& password, const std::string& confirm) {
  std::string word = model::to_lower_full(model::trim_unicode(confirm));
  // The confirmation word is trimmed and lower-cased, and two spellings are accepted. The body
  // always sends the local-language word.
  if (password.empty() || (word != "delete" && word != "удалить")) return fail("Введите пароль и слово «удалить».");
  auto session = TRY(load_session());
  if (!session) return fail(kSignInToContinueText);
  std::string token = session_token(*session);
  std::string account = account_label(*session);

  std::string body = json{{"confirm", "удалить"}, {"password", password}}.dump();
  auto out = post(api_url("/auth/delete"), &body, &token, std::chrono::seconds(30), true);
  DeleteOutcome outcome = classify_deletion(out);
  app_log("zura", std::string("удаление аккаунта ZURA: ") + outcome_name(outcome));

  std::lock_guard lock(bridge::session_lock());
  if (outcome == DeleteOutcome::SessionExpired) {
    auto path = session_file();
    // The stored sign-in is erased only if it still holds the token that was sent. The call fails
    // either way.
    if (path && read_session_raw(*path) == token) erase_signin_quiet("ZURA ответил: сессия истекла");
    return fail(kSessionExpiredText);
  }
  if (outcome != DeleteOutcome::Deleted) return fail(outcome_text(outcome));

  auto current = peek_session();
  // The account is already gone on the server, so this still reports deleted, only without a local
  // sign-out.
  if (!current)
    return delete_result(false, "Аккаунт ZURA удалён, но проверить вход на этом компьютере не удалось. Перезапустите приложение.");
  // With no stored sign-in, or one for the deleted account, the local sign-in is erased. A sign-in
  // for another account is kept, and only the deleted account's agents are removed below.
  if (!*current || **current == account) {
    EraseOutcome erased = erase_signin("аккаунт ZURA удалён");
    switch (erased.kind) {
      case EraseKind::Erased:
        return delete_result(true, "Аккаунт ZURA удалён.");
      case EraseKind::SignInNotErased:
        return delete_result(false, "Аккаунт ZURA удалён, но вход на этом компьютере стереть не удалось. Нажмите «Выйти из ZURA».");
      case EraseKind::AgentsNotRemoved:
        return delete_result(false, "Аккаунт ZURA удалён, но его агентов на этом компьютере убрать не удалось. Перезапустите приложение.");
    }
  }
  if (!remove_agents(account))
    return delete_result(false, "Аккаунт ZURA удалён. Текущий вход в ZURA сохранён, но агентов удалённого аккаунта на этом "
                                "компьютере убрать не удалось. Перезапустите приложение.");
  return delete_result(true, "Аккаунт ZURA удалён.");
}

}  // namespace novra::zura
