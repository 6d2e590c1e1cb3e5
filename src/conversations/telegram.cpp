/*
 * Fetches an agent's Telegram conversation from the bridge and opens a Telegram share address.
 * sync_telegram finds the agent in the registry, strips "/send" from its connector address to get
 * the base, builds the query with telegram_url, sends through telegram_request and maps the answer
 * with telegram_outcome. A 401 or 403 while a token is set leads to one session refresh and one
 * retry.
 */
#include "conversations/telegram.hpp"

#include <nlohmann/json.hpp>

#include "agents/registry.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/session_file.hpp"
#include "bridge/session_refresh.hpp"
#include "bridge/shared_clients.hpp"
#include "model/json_reader.hpp"
#include "model/percent_encoding.hpp"

namespace novra::conversations {

using json = nlohmann::json;

namespace {

constexpr std::string_view kNoConversation = "У агента пока нет разговора в Telegram";

std::string telegram_url(std::string_view base, const std::optional<std::string>& exclude_session,
                         const std::optional<std::string>& topic_id) {
  std::string url = std::string(base) + "/telegram";
  // The first parameter added takes '?', any later one '&': both given gives
  // base/telegram?excludeSession=x&topicId=y, only a topic gives base/telegram?topicId=y.
  char sep = '?';
  auto add = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    url += sep;
    url += key;
    url += '=';
    url += model::percent_encode(*value);
    sep = '&';
  };
  add("excludeSession", exclude_session);
  add("topicId", topic_id);
  return url;
}

http::Outcome telegram_request(std::string_view url, std::string_view token) {
  http::Request request = bridge::bridge_get(url);
  request.timeout = std::chrono::seconds(30);
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return bridge::http_agent().send(request);
}

// An answer below 400 as its JSON; anything else as the user's text.
Result<json> telegram_outcome(const http::Outcome& outcome, std::string_view url) {
  if (!outcome) {
    // When entrance_failover gives a text for this error and address, it replaces the raw error
    // message.
    std::string text = bridge::entrance_failover(outcome.error(), url).value_or(outcome.error().message);
    return fail("Telegram-синк: " + text);
  }
  if (outcome->status < 400) {
    auto value = model::parse_json(outcome->body);
    if (!value) return fail("Telegram-синк: не-JSON ответ: " + value.error());
    return std::move(*value);
  }
  // A 404 whose JSON has a string "error" passes the bridge's own text; any other 404 becomes the
  // no-conversation text.
  if (outcome->status == 404) {
    auto value = model::parse_json(outcome->body);
    if (value && value->is_object()) {
      auto it = value->find("error");
      if (it != value->end() && it->is_string()) return fail(it->get<std::string>());
    }
    return fail(std::string(kNoConversation));
  }
  return fail("Telegram-синк: HTTP " + std::to_string(outcome->status));
}

}  // namespace

Result<json> sync_telegram(const std::string& agent_id, const std::optional<std::string>& exclude_session,
                           const std::optional<std::string>& topic_id) {
  auto agents = TRY(agents::list_agents());
  const model::Agent* agent = nullptr;
  for (const auto& a : agents)
    if (a.id == agent_id) {
      agent = &a;
      break;
    }
  if (!agent) return fail("Агент '" + agent_id + "' не найден");
  if (agent->connector.kind != "http") return fail("Синхронизация с Telegram доступна только для агентов моста");
  if (!agent->connector.url) return fail("У агента не задан адрес моста");
  std::string_view send_url = *agent->connector.url;
  if (!send_url.ends_with("/send")) return fail("Нестандартный адрес агента");
  // Drops exactly the five characters of "/send", e.g. "base/send" gives "base".
  send_url.remove_suffix(5);

  std::string url = telegram_url(send_url, exclude_session, topic_id);
  std::string token = agent->connector.token.value_or("");
  auto first = telegram_request(url, token);
  // A refusal with no token, or a transport failure, is not retried.
  if (first && (first->status == 401 || first->status == 403) && !token.empty()) {
    // One refresh for the refused token, one repetition with the new one:
    // a second refusal is the answer, not a reason to ask again.
    std::string fresh = TRY(bridge::refresh_bridge_session(token));
    return telegram_outcome(telegram_request(url, fresh), url);
  }
  return telegram_outcome(first, url);
}

std::string telegram_share_url(std::string_view text) {
  // url= stays empty; only the text is encoded.
  return "tg://msg_url?url=&text=" + model::percent_encode(text);
}

Status open_telegram_share(platform::Shell& shell, std::string_view text) {
  if (auto opened = shell.open_external(telegram_share_url(text)); !opened)
    return fail("open_telegram_share: " + opened.error());
  return {};
}

}  // namespace novra::conversations
