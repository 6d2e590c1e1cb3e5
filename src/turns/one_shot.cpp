/*
 * Sends one message to an agent and stores the exchange. send_message finds the agent, checks
 * attachments and records the user message in history, then validates the API settings and the
 * account before calling run_message; afterwards it stamps the user message and records the reply.
 * run_message chooses by connector kind. Local and ssh go through run_process_kind, whose
 * sent-message cache, keyed by clientMsgId, returns an earlier reply or error instead of running
 * again. Http has its own retry loop, and mock answers with fixed text. The "CONNECT:" and
 * "TRANSIENT:" marks are removed before an error reaches the caller.
 */
#include "turns/one_shot.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "bridge/account_generation.hpp"
#include "shell/app_log.hpp"
#include "shell/helpers.hpp"
#include "turns/agent_lookup.hpp"
#include "turns/exchange.hpp"
#include "turns/history.hpp"
#include "turns/http_connector.hpp"
#include "turns/local_connector.hpp"
#include "turns/record_json.hpp"
#include "turns/reply_files.hpp"
#include "turns/sent_cache.hpp"
#include "turns/ssh_connector.hpp"
#include "turns/text.hpp"
#include "turns/turn_config.hpp"

namespace novra::turns {
namespace {

// Atomic so the test hook can change it while sender threads read it; attempt n waits this × n,
// which is 3 s and then 6 s.
std::atomic<std::int64_t> g_http_retry_pause_ms{3000};

// Up to three attempts. A failure worth another attempt is repeated only
// when the repeat cannot run the agent twice: the server dedupes by the
// clientMsgId that was sent, or the message never reached the agent.
Result<AgentReply> run_http_message(const OneShotRequest& r) {
  // A message with attachments is sent once through http_send_files, outside the retry loop.
  if (!r.attachments.empty()) return http_send_files(r.agentId, r.connector, r.text, r.attachments, r.topic);
  // With no clientMsgId, or an empty one, the server cannot dedupe, so only attempts marked
  // safe_to_repeat are retried.
  bool with_mid = r.clientMsgId && !r.clientMsgId->empty();
  constexpr int kAttempts = 3;
  for (int n = 1;; ++n) {
    HttpAttempt attempt = http_message_attempt(r.agentId, r.connector, r.text, r.topic, r.clientMsgId);
    if (attempt.reply) return attempt.reply;
    std::string error = attempt.reply.error();
    bool temporary = error.starts_with("TRANSIENT:") || is_transient_error(error);
    if (temporary && n < kAttempts && (with_mid || attempt.safe_to_repeat)) {
      app_log("connectors", "транзиентный сбой (http), повтор " + std::to_string(n) + "/" + std::to_string(kAttempts));
      std::this_thread::sleep_for(std::chrono::milliseconds(g_http_retry_pause_ms.load() * n));
      continue;
    }
    while (error.starts_with("TRANSIENT:")) error.erase(0, 10);
    return fail(error);
  }
}

Result<AgentReply> run_connector(const OneShotRequest& r) {
  if (r.connector.kind == "local")
    return run_local_turn_with_retry(
        LocalTurnRequest{r.text, r.attachments, r.agentId, r.connector, r.model, r.api, r.fromPhone});
  // Every kind other than "local" goes to ssh; run_message calls this only for the kinds "local"
  // and "ssh".
  return run_ssh_turn_with_retry(SshTurnRequest{r.connector, r.attachments, r.text, r.agentId, r.model});
}

Result<AgentReply> run_process_kind(const OneShotRequest& r) {
  // An id that is blank after trimming turns off deduplication, and the run is not recorded.
  std::string key = r.clientMsgId ? trim_text(*r.clientMsgId) : "";
  if (key.empty()) {
    auto reply = run_connector(r);
    if (!reply) return fail(strip_error_prefixes(reply.error()));
    return reply;
  }
  auto windows = SentWindows::for_timeout(turn_config().claudeTimeoutSec);
  // A returned state means this key is already known within the windows, which are sized from the
  // claude timeout; nullopt means this call owns the run.
  if (auto state = sent_message_claim(key, SteadyClock::now(), windows)) {
    if (std::holds_alternative<SentRunning>(*state)) {
      app_log("connectors", "то же сообщение уже выполняется — второй прогон не начинаем");
      return fail(kDuplicateRunningText);
    }
    if (auto* failed = std::get_if<SentFailed>(&*state)) {
      app_log("connectors", "повтор того же сообщения — отдаём прежнюю ошибку, агента заново не запускаем");
      return fail(failed->text +
                  "\n\nАгента заново не запускали: задание с этим сообщением уже выполнялось и на той стороне "
                  "могло дойти до конца. Чтобы выполнить его ещё раз, отправьте сообщение заново.");
    }
    app_log("connectors", "повтор того же сообщения — отдаём готовый ответ, агента заново не запускаем");
    AgentReply kept = std::get<SentReplied>(*state).reply;
    kept.remembered = true;
    return kept;
  }
  auto reply = run_connector(r);
  if (reply) {
    sent_message_record(key, SentReplied{*reply}, SteadyClock::now());
    return reply;
  }
  std::string stripped = strip_error_prefixes(reply.error());
  // A "CONNECT:" failure never reached the agent, so the key is forgotten and a resend runs again;
  // any other failure is kept, so a resend gets the same error.
  if (reply.error().starts_with("CONNECT:"))
    sent_message_record(key, SentForget{}, SteadyClock::now());
  else
    sent_message_record(key, SentFailed{stripped}, SteadyClock::now());
  return fail(stripped);
}

}  // namespace

Result<AgentReply> run_message(const OneShotRequest& r) {
  TRY_STATUS(check_attachments(r.attachments));
  const std::string& kind = r.connector.kind;
  if (kind == "local") return run_process_kind(r);
  if (kind == "ssh") return run_process_kind(r);
  if (kind == "mock") {
    AgentReply reply;
    reply.reply = "Демо-ответ: получил \"" + r.text +
                  "\". (Подключите реального агента через кнопку «Подключить агента».)";
    if (!r.attachments.empty()) {
      std::string names;
      for (const auto& a : r.attachments) names += (names.empty() ? "" : ", ") + a.name;
      reply.reply += " Вложения: " + names + ".";
    }
    return reply;
  }
  if (kind == "http") return run_http_message(r);
  return fail("Неизвестный тип коннектора: " + kind);
}

Result<std::string> send_message(const std::string& agent_id, const std::string& text,
                                 std::optional<std::vector<Attachment>> attachments_arg,
                                 const std::optional<std::string>& topic,
                                 const std::optional<std::string>& client_msg_id) {
  bridge::OperationScope scope;
  Agent agent = TRY(find_turn_agent(agent_id));
  std::vector<Attachment> attachments = attachments_arg ? std::move(*attachments_arg) : std::vector<Attachment>{};
  // A refused attachment stops the message before it is stored or sent.
  TRY_STATUS(check_attachments(attachments));
  std::string key = history_key(agent_id, topic);
  // A blank id is stored as none in history, while client_msg_id is still passed unchanged to
  // run_message.
  std::optional<std::string> mid = client_msg_id && !is_blank(*client_msg_id) ? client_msg_id : std::nullopt;
  // Recorded before the run, so the user's message stays in history even when the run or the later
  // checks fail.
  TRY_STATUS(record_user_message(key, user_message(text, attachments, mid, format_local_time())));
  auto api = TRY(validate_agent_api(agent));
  TRY_STATUS(bridge::ensure_account_unchanged());
  AgentReply reply = TRY(run_message(OneShotRequest{agent_id, agent.connector, agent.model, text, attachments,
                                                    topic, client_msg_id, api, false}));
  // Stamped only after a reply, with the time the reply reports for the user's message.
  stamp_user_message(key, "user", mid, text, reply.userMsgTs);
  Message stored = reply_message(reply.reply, reply.attachments, reply.msgTs, format_local_time());
  TRY_STATUS(record_reply(key, stored));

  return model::serialize_bridge_message(model::SendReply{std::move(stored), reply.userMsgTs, reply.msgTs});
}

#ifdef NOVRA_TEST_HOOKS
void one_shot_testing_set_http_retry_pause(std::chrono::milliseconds pause) {
  g_http_retry_pause_ms = pause.count();
}
#endif

}  // namespace novra::turns
