/*
 * Resolves an agent id to its record, and an agent server to its token and base address. It checks
 * a stored file for sending without reading its content. It then either runs the one-shot turn or
 * reads an agent server's JSON answer. Both ways append the reply to the history and return it
 * serialised as a SendReply that carries the user message's and the reply's bridge timestamps.
 */
#include "files/send_common.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "agents/registry.hpp"
#include "files/store.hpp"
#include "shell/helpers.hpp"
#include "turns/agent_env.hpp"
#include "turns/exchange.hpp"
#include "turns/history.hpp"
#include "turns/http_connector.hpp"
#include "turns/one_shot.hpp"
#include "turns/session_ids.hpp"

namespace novra::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Packs the stored reply and both raw timestamps into the bridge message text the window receives.
std::string send_reply(turns::Message message, std::string user_raw_ts, std::string raw_ts) {
  return model::serialize_bridge_message(
      model::SendReply{std::move(message), std::move(user_raw_ts), std::move(raw_ts)});
}

}  // namespace

Result<turns::Agent> find_agent_exactly(const std::string& agent_id) {
  auto agents = TRY(agents::list_agents());
  for (auto& a : agents)
    if (a.id == agent_id) return std::move(a);
  return fail("Агент '" + agent_id + "' не найден");
}

Result<std::optional<std::string>> bearer_token(const turns::Connector& connector) {
  // An empty token counts as none, so an "http" connector still looks up its session token.
  if (connector.token && !connector.token->empty()) return connector.token;
  if (connector.kind == "http" && connector.url)
    return std::optional<std::string>(TRY(bridge::load_session_checked(*connector.url)));
  return std::optional<std::string>();
}

Result<std::string> agent_base_url(const turns::Connector& connector) {
  if (!connector.url || !connector.url->ends_with("/send")) return fail(kBadAgentUrlText);
  return connector.url->substr(0, connector.url->size() - 5);
}

std::uint64_t size_or_zero(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A missing or unreadable file gives 0, so size checks that use this pass it, and the later
  // sendable_file check reports the real error.
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

Result<SendableFile> sendable_file(const std::string& path) {
  // The checks of the store's Base64 read, in its order and with its texts;
  // only the reading itself waits until the body is sent.
  fs::path real = TRY(stored_file_path(path));
  std::error_code ec;
  std::ifstream in(real, std::ios::binary);
  // When the failed open left errno at 0, EIO is reported instead.
  if (!in) return fail(file_read_error(errno ? errno : EIO));
  auto size = fs::file_size(real, ec);
  if (ec) return fail(file_read_error(ec.value()));
  // The limit is inclusive: a file of exactly 209,715,200 bytes passes.
  if (size > kAgentFileLimit) return fail("Файл слишком большой: агенту можно отправить файл до 200 МБ.");
  return SendableFile{real, static_cast<std::uint64_t>(size)};
}

Result<std::string> send_through_turn(const turns::Agent& agent, const std::string& key, const std::string& message,
                                      const std::vector<turns::Attachment>& attachments,
                                      const std::optional<std::string>& topic,
                                      const std::optional<std::string>& client_msg_id) {
  // The turn starts only if the account is still the one the frame captured.
  TRY_STATUS(bridge::ensure_account_unchanged());
  auto api = TRY(turns::validate_agent_api(agent));
  turns::AgentReply reply = TRY(turns::run_message(turns::OneShotRequest{
      agent.id, agent.connector, agent.model, message, attachments, topic, client_msg_id, api, false}));
  // The reply is stamped with the bridge's msgTs and the local time at which it arrived.
  turns::Message stored = turns::reply_message(reply.reply, reply.attachments, reply.msgTs, format_local_time());
  (void)turns::record_reply(key, stored);
  return send_reply(std::move(stored), reply.userMsgTs, reply.msgTs);
}

std::string finish_server_answer(const std::string& key, const std::string& message, const json& answer,
                                 const std::function<void()>& after_session) {
  std::string text;
  if (answer.is_object()) {
    auto reply = answer.find("reply");
    if (reply != answer.end() && reply->is_string()) text = reply->get<std::string>();
    auto session = answer.find("session");
    // An empty session string is not saved, so any session id stored before stays.
    if (session != answer.end() && session->is_string() && !session->get<std::string>().empty())
      turns::save_session_id(key, session->get<std::string>());
  }
  // Runs after the session is saved and before the user message is stamped, whether or not the
  // answer is an object.
  if (after_session) after_session();
  turns::MessageIds ids = turns::read_message_ids(answer);
  // The user message, recorded before sending, gets the server's userMsgTs.
  turns::stamp_user_message(key, "user", std::nullopt, message, ids.userMsgTs);
  // Server replies carry no attachments here; a missing or non-string "reply" gives an empty text.
  turns::Message stored = turns::reply_message(std::move(text), {}, ids.msgTs, format_local_time());
  (void)turns::record_reply(key, stored);
  return send_reply(std::move(stored), ids.userMsgTs, ids.msgTs);
}

}  // namespace novra::files
