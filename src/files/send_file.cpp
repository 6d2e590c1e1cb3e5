/*
 * Sends one stored file with the user's text to an agent. The agent and token come first, then an
 * account check. For "http" the size and server-limit checks run before anything is read, then the
 * store's checks. Only then is the user message recorded and the file delivered. Agents on a
 * computer get it through the one-shot turn. An "http" server on this computer gets it written
 * into its upload folder and is told by /notify-file; otherwise it is streamed as one JSON
 * /upload. A fresh account check comes right before each request to the server.
 */
#include "files/send_file.hpp"

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "files/bridge_upload.hpp"
#include "files/direct_placement.hpp"
#include "files/send_common.hpp"
#include "files/upload_body.hpp"
#include "shell/app_log.hpp"
#include "shell/helpers.hpp"
#include "turns/exchange.hpp"
#include "turns/history.hpp"
#include "turns/session_ids.hpp"

namespace novra::files {
namespace {

using nlohmann::json;

// {"contentBase64", "filename", "message", "session"?, "topicId"?}, keys in
// byte order as the server expects them, the content streamed from disk.
Result<UploadBody> upload_body(const SendableFile& file, const std::string& name, const std::string& message,
                               const std::optional<std::string>& session, const std::optional<std::string>& topic) {
  UploadBody body;
  // The Base64 content sits between literal quotes without escaping, which its alphabet does not
  // need; only the file name goes through add_string, whose failure ends the build.
  body.add_text("{\"contentBase64\":\"");
  body.add_file_base64(file.path, file.size);
  body.add_text("\",\"filename\":");
  TRY_STATUS(body.add_string(name));
  body.add_text(",");
  TRY_STATUS(finish_agent_upload(body, message, session, topic));
  return body;
}

}  // namespace

Result<std::string> send_file_to_agent(const std::string& agent_id, const turns::Attachment& attachment,
                                       const std::string& message, const std::optional<std::string>& topic,
                                       const std::optional<std::string>& client_msg_id) {
  // The frame holds the account snapshot and any ZURA route until this function returns, on every
  // path.
  SendFrame frame(agent_id);
  turns::Agent agent = TRY(find_agent_exactly(agent_id));
  const turns::Connector& connector = agent.connector;
  std::optional<std::string> token = TRY(bearer_token(connector));
  TRY_STATUS(bridge::ensure_account_unchanged());
  const bool http = connector.kind == "http";
  if (http) {
    // The cheap checks first, so that an oversized file is refused unread.
    std::uint64_t size = size_or_zero(attachment.path);
    if (size > kAgentFileLimit) return fail("Файл слишком большой: агенту можно отправить файл до 200 МБ.");
    std::string base = TRY(agent_base_url(connector));
    // The server is asked whether an upload of this estimated size fits; the estimate comes from
    // the file's Base64 length and the message's byte count. With no token an empty one is sent.
    TRY_STATUS(bridge_check_upload_limit(base, token.value_or(""),
                                         payload_estimate(base64_length(size), message.size())));
  }
  SendableFile file = TRY(sendable_file(attachment.path));
  std::string key = turns::history_key(agent_id, topic);
  // Recorded before any delivery, so the message stays in the history when delivery fails below.
  TRY_STATUS(
      turns::record_user_message(key, turns::user_message(message, {attachment}, std::nullopt, format_local_time())));

  if (connector.kind == "local" || connector.kind == "ssh" || connector.kind == "mock")
    return send_through_turn(agent, key, message, {attachment}, topic, client_msg_id);
  if (!http) return fail("Неизвестный тип коннектора: " + connector.kind);

  std::string base = TRY(agent_base_url(connector));
  std::string bearer = token.value_or("");
  std::optional<std::string> session = turns::load_session_id(key);

  std::optional<std::string> delivered;
  // Tried only when the connector has directLocal settings whose host hints match this computer; a
  // failed placement is logged and the normal upload follows.
  if (connector.directLocal && host_hints_match_this_computer(*connector.directLocal)) {
    auto placed = files_place_locally_from(connector.directLocal->uploadsDir, attachment.name, file.path, file.size);
    if (placed)
      delivered = *placed;
    else
      app_log("files", "локальная укладка не удалась (" + agent_id + "), фолбэк на /upload: " + placed.error());
  }

  if (delivered) {
    json note = json::object();
    // The server is told only the last part of the placed path: "~/uploads/a.pdf" gives "a.pdf".
    note["filename"] = delivered->substr(delivered->rfind('/') + 1);
    note["message"] = message;
    if (session && !session->empty()) note["session"] = *session;
    TRY_STATUS(bridge::ensure_account_unchanged());
    auto answer = bridge_upload_build_error(base + "/notify-file", note, bearer);
    if (!answer) {
      app_log("files", "notify-file не удался (" + agent_id + "): " + answer.error());
      // Once the file is placed, a failed notify is returned as the error, and no upload is tried.
      return fail(answer.error());
    }
    // The delivery is logged only after the answer's session id is saved.
    return finish_server_answer(key, message, *answer, [&] {
      app_log("files", "прямая локальная доставка " + agent_id + " → " + *delivered);
    });
  }

  UploadBody body = TRY(upload_body(file, attachment.name, message, session, topic));
  TRY_STATUS(bridge::ensure_account_unchanged());
  // The file's content is read from disk only here, while the body is sent.
  json answer = TRY(bridge_file_post(base + "/upload", body, bearer));
  return finish_server_answer(key, message, answer);
}

}  // namespace novra::files
