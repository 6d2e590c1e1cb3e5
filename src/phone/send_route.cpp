#include "phone/send_route.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "model/message.hpp"
#include "model/unicode.hpp"
#include "phone/agent_routes.hpp"
#include "phone/push_support.hpp"
#include "shell/config.hpp"
#include "turns/agent_env.hpp"
#include "turns/claude_cli.hpp"
#include "turns/exchange.hpp"
#include "turns/history.hpp"
#include "turns/one_shot.hpp"

namespace novra::phone {
namespace {

using nlohmann::json;

// The account guard's refusal keeps its own status wherever it comes from
// (a history write refused by the guard included).
ApiAnswer failure(int status, const std::string& text) {
  return api_error(text == bridge::kAccountChangedText ? 409 : status, text);
}

}  // namespace

ApiAnswer api_send(const ApiRequest& request, const std::string& id) {
  bridge::OperationScope scope;
  model::Config config = get_config();
  if (!config.mobileSendEnabled) return api_error(403, "Отправка с мобильного отключена в настройках");
  const auto& allowed = config.allowedMobileAgents;
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), id) == allowed.end())
    return api_error(403, "Этому агенту запрещена мобильная отправка");

  auto parsed = api_read_json(request);
  if (!parsed) return parsed.error();
  std::string text = body_text(*parsed, "text");
  if (model::is_blank(text)) return api_error(400, "Пустое сообщение");
  std::optional<std::string> mid;
  if (std::string c(model::trim_unicode(body_text(*parsed, "clientMsgId"))); !c.empty()) mid = std::move(c);

  auto agents = api_read_agents();
  if (!agents) return api_error(500, agents.error());
  auto agent = std::find_if(agents->begin(), agents->end(), [&](const model::Agent& a) { return a.id == id; });
  if (agent == agents->end()) return api_error(404, "Агент '" + id + "' не найден");

  const std::string& key = id;
  // The phone's message is known again by its id; one without an id is
  // stored every time, as phones have always seen it.
  auto stored = turns::record_user_message(key, turns::user_message(text, {}, mid, api_time_hhmm()),
                                           turns::IdlessRepeat::kNever);
  if (!stored) return failure(500, stored.error());
  auto api = turns::validate_agent_api(*agent);
  if (!api) return api_error(400, api.error());
  if (auto same = bridge::ensure_account_unchanged(); !same) return failure(409, same.error());

  auto reply = turns::run_message(
      turns::OneShotRequest{id, agent->connector, agent->model, text, {}, std::nullopt, mid, *api, true});
  // The phone shows the text as it comes: the window's mark of a refusal
  // is no part of it.
  if (!reply) return api_error(502, std::string(turns::without_refusal_mark(reply.error())));

  turns::stamp_user_message(key, "user", mid, text, reply->userMsgTs);
  std::string ts = api_time_hhmm();
  // A reply the duplicate-send protection kept from an earlier run of this
  // message was stored and pushed then; a repeat of a stored reply is
  // neither stored nor pushed again.
  if (!reply->remembered) {
    auto recorded = turns::record_reply(key, turns::reply_message(reply->reply, reply->attachments, reply->msgTs, ts));
    if (!recorded || *recorded) spawn_reply_push(agent->name);
  }

  json attachments = json::array();
  for (const auto& a : reply->attachments) attachments.push_back(model::serialize_attachment_api(a));
  return api_response_json(200, json{{"attachments", attachments}, {"reply", reply->reply}, {"ts", ts}});
}

}  // namespace novra::phone
