/*
 * Issues and revokes per-turn office tokens against this computer's own bridge.
 * issue_office_turn_token asks the running own bridge for a token bound to the first part of the
 * agent id, with a three-hour lifetime. It checks the token's shape and returns it together with
 * the office rules text to hand the agent. HeldTurnKey owns that key: revoke_turn_key revokes it
 * on the calling thread and marks it revoked, while releasing an unrevoked key by destruction or
 * move-assignment revokes it on a detached thread. revoke_turn_token only sends a request to the
 * running own bridge whose base URL matches the key's.
 */
#include "turns/turn_keys.hpp"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/own_bridge.hpp"
#include "model/json_reader.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"

namespace novra::turns {

// The rules text every key carries, unless the bridge's answer supplies its own non-blank
// officeRules.
const char* const kDefaultOfficeRules =
    "Офис NOVRA (почта, задачи, встречи) этого компьютера доступен тебе через встроенный мост. В окружении есть NOVRA_TURN_TOKEN и NOVRA_BRIDGE_URL. Обращайся так: curl -s \"$NOVRA_BRIDGE_URL/agent/office/...\" -H \"Authorization: Bearer $NOVRA_TURN_TOKEN\". Ящики и кто их ведёт: GET /agent/office/mailboxes. Письма назначенных тебе ящиков: GET /agent/office/mail (параметры mailbox, folder, q, label, unread, limit, before). Письмо целиком: GET /agent/office/mail/<id>. Вложение: GET /agent/office/mail/<id>/attachments/<n>. Сменить метку: POST /agent/office/mail/<id>/label. Черновик ответа или нового письма: POST /agent/office/drafts. Задача или встреча из письма: POST /agent/office/mail/<id>/task. Задача без письма: POST /agent/office/items; отметить выполнение своей задачи: PATCH /agent/office/items/<kind>/<externalId>. Письма не выдумывай: если ответ пустой, так и скажи. Отправлять письма нельзя: клади черновик и скажи человеку, что он ждёт кнопки «Отправить».";

// Returned by office_remote_rules, and only while the office is on the own bridge.
const char* const kRemoteOfficeRules =
    "Офис NOVRA (почта, задачи, встречи) живёт на компьютере человека, а ты работаешь на другой машине, поэтому доступа к нему у тебя нет. Если просят прочитать письма, ответить на них или поставить задачу в офисе, честно скажи, что это могут агенты, которые работают на компьютере с приложением NOVRA Raveve.";

namespace {

// The own bridge while it holds the office: a sign-in (or a session.json
// that cannot be read) means the office is on the signed-in bridge, and a
// bridge that is still starting gives no key either.
std::optional<bridge::OwnBridge> office_on_own_bridge() {
  // Flattens the two levels of the answer: a failed query and a bridge that does not hold the
  // office both give nullopt.
  return bridge::office_local_ready().value_or(std::nullopt);
}

// Accepts 1 to 256 characters drawn from A–Z, a–z, 0–9, '-', '.' and '_'. Anything else, the empty
// string included, is treated as an answer outside the contract.
bool token_shape_ok(const std::string& t) {
  if (t.empty() || t.size() > 256) return false;
  for (char c : t)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace

// Self-assignment is skipped so that the held key is not released. Otherwise the current key is
// released, and revoked if needed, before this object takes the other's key. That leaves the other
// empty, so its destructor revokes nothing.
HeldTurnKey& HeldTurnKey::operator=(HeldTurnKey&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, std::nullopt);
  }
  return *this;
}

// A key already revoked is just dropped. Otherwise the URL and token are copied into the thread so
// that it does not depend on this object, which may be destroyed right after. The thread's failure
// only reaches the log.
void HeldTurnKey::release() {
  if (!key_) return;
  if (!key_->revoked) {
    std::string url = key_->bridgeUrl, token = key_->token;
    std::thread([url, token] {
      auto r = revoke_turn_token(url, token);
      if (!r) app_log("office", "ключ хода не отозван: " + r.error());
    }).detach();
  }
  key_.reset();
}

void revoke_turn_key(HeldTurnKey& held) {
  if (!held.key_) return;
  // Marking the key revoked first makes the release below skip the background revocation, so a
  // failed synchronous attempt is not repeated on another thread.
  held.key_->revoked = true;
  auto r = revoke_turn_token(held.key_->bridgeUrl, held.key_->token);
  if (!r) app_log("office", "ключ хода не отозван: " + r.error());
  held.release();
}

Status revoke_turn_token(const std::string& bridge_url, const std::string& token) {
  std::string url = bridge_url + "/local/turn-token/self";
  Status last = {};
  // Two attempts. The own bridge is looked up again on each, so a bridge that stopped or changed
  // address between them gets no request.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto own = bridge::own_bridge_running();
    // The token goes nowhere but to the running own bridge it came from.
    if (!own || own->base_url != bridge_url) return fail("мост компьютера не подтверждён, запрос отзыва не отправлен");
    auto answer = bridge::own_bridge_request("DELETE", url, std::nullopt, token, std::chrono::seconds(3));
    // Any 2xx answer counts as revoked, and so does a 401.
    if (answer && ((answer->status >= 200 && answer->status < 300) || answer->status == 401)) return {};
    // Only the last failure is kept: either the HTTP code or the request's own error.
    last = answer ? fail("код " + std::to_string(answer->status)) : fail(answer.error());
  }
  return last;
}

std::optional<std::string> office_remote_rules() {
  if (!office_on_own_bridge()) return std::nullopt;
  return std::string(kRemoteOfficeRules);
}

std::optional<TurnKey> issue_office_turn_token(std::string_view agent_id) {
  auto own = office_on_own_bridge();
  if (!own) return std::nullopt;
  // Only the part before the first '/' is sent, so "a/b" sends "a". An id without '/' goes whole,
  // because find gives npos and substr then takes everything.
  std::string id(agent_id.substr(0, agent_id.find('/')));
  nlohmann::json body = {{"agentId", id}, {"ttlSec", 10800}};
  // This request is authorised with the own bridge's owner key, not with a turn token.
  auto answer = bridge::own_bridge_request("POST", own->base_url + "/local/turn-token", body, own->owner_key,
                                           std::chrono::seconds(5));
  // A failed request gives no key and, unlike a non-2xx answer, writes no log line.
  if (!answer) return std::nullopt;
  if (answer->status < 200 || answer->status > 299) {
    app_log("office", "ключ хода агенту " + id + " не выдан: код " + std::to_string(answer->status));
    return std::nullopt;
  }
  // A body that is not JSON, not an object, or has no string "token" leaves trimmed empty, which
  // the shape check then refuses.
  auto value = model::parse_json_or_discarded(answer->body);
  auto token = value.is_object() ? value.find("token") : value.end();
  std::string trimmed;
  if (value.is_object() && token != value.end() && token->is_string())
    trimmed = std::string(model::trim_unicode(token->get<std::string>()));
  if (!token_shape_ok(trimmed)) {
    app_log("office", "мост ответил на выдачу ключа хода не по контракту");
    return std::nullopt;
  }
  TurnKey key{own->base_url, trimmed, kDefaultOfficeRules, false};
  // A non-blank string officeRules replaces the default after trimming. Any other value keeps
  // kDefaultOfficeRules.
  if (auto rules = value.find("officeRules"); rules != value.end() && rules->is_string() &&
                                             !model::is_blank(rules->get<std::string>()))
    key.officeRules = std::string(model::trim_unicode(rules->get<std::string>()));
  return key;
}

}  // namespace novra::turns
