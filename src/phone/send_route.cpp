#include "phone/send_route.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "model/message.hpp"
#include "model/unicode.hpp"
#include "phone/agent_routes.hpp"
#include "phone/push_support.hpp"
#include "shell/config.hpp"
#include "turns/agent_env.hpp"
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

// Stores the phone's message unless its mid is among the newest entries
// (the phone sending the same message again). Gives whether it was a repeat.
Result<bool> store_phone_message(const std::string& key, const std::string& text,
                                 const std::optional<std::string>& mid) {
  auto lock = turns::history_lock(key);
  std::lock_guard guard(*lock);
  auto history = TRY(turns::load_history(key));
  if (mid && turns::mid_among_recent(history, *mid)) return true;
  history.push_back(model::Message{"user", text, api_time_hhmm(), {}, mid, std::nullopt, std::nullopt});
  TRY_STATUS(turns::save_history(key, history));
  return false;
}

// Whether a reply with the agent server's stamp is among the newest stored
// replies: a server that remembers a message answers its repeat with the
// same reply and stamp.
bool stamped_reply_stored(const std::string& key, const std::string& stamp) {
  if (stamp.empty()) return false;
  auto history = turns::load_history(key);
  if (!history) return false;
  auto from = history->size() > 50 ? history->end() - 50 : history->begin();
  return std::any_of(from, history->end(),
                     [&](const model::Message& m) { return m.role == "agent" && m.serverTs == stamp; });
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
  auto repeat = store_phone_message(key, text, mid);
  if (!repeat) return failure(500, repeat.error());
  auto api = turns::validate_agent_api(*agent);
  if (!api) return api_error(400, api.error());
  if (auto same = bridge::ensure_account_unchanged(); !same) return failure(409, same.error());

  auto reply = turns::run_message(
      turns::OneShotRequest{id, agent->connector, agent->model, text, {}, std::nullopt, mid, *api, true});
  if (!reply) return api_error(502, reply.error());

  turns::stamp_user_message(key, "user", mid, text, reply->userMsgTs);
  std::string ts = api_time_hhmm();
  std::string msg_ts(model::trim_unicode(reply->msgTs));
  bool kept_before = reply->remembered || (*repeat && stamped_reply_stored(key, msg_ts));
  if (!kept_before) {
    model::Message stored{"agent", reply->reply, ts, reply->attachments, std::nullopt, std::nullopt, std::nullopt};
    if (!msg_ts.empty()) stored.serverTs = msg_ts;
    (void)turns::save_agent_reply(key, {std::move(stored)});
    spawn_reply_push(agent->name);
  }

  json attachments = json::array();
  for (const auto& a : reply->attachments) attachments.push_back(model::serialize_attachment_api(a));
  return api_response_json(200, json{{"attachments", attachments}, {"reply", reply->reply}, {"ts", ts}});
}

}  // namespace novra::phone
