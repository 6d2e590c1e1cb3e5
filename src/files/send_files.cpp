/*
 * Sends up to ten stored files as one message. When a batch cannot go as one message, the refusal
 * starts with kFilesBatchRefused so that the window can send the files one by one. This covers
 * ZURA agents, more than ten files, a batch too large for one request or for the server's limit,
 * and a bridge that rejects the "files" array. All of these except the last are decided before the
 * user message is recorded; the last takes the recorded message back out. Agents on a computer get
 * every file in one one-shot turn; "http" servers always get one upload.
 */
#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/neighbours.hpp"
#include "files/bridge_upload.hpp"
#include "files/history_entries.hpp"
#include "files/send_common.hpp"
#include "files/send_file.hpp"
#include "files/upload_body.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/helpers.hpp"
#include "turns/exchange.hpp"
#include "turns/history.hpp"
#include "turns/session_ids.hpp"

namespace novra::files {
namespace {

using nlohmann::json;

// What an older bridge answers to a "files" array it does not know.
constexpr std::string_view kOlderBridgeAnswer = "Мост вернул ошибку (HTTP 400): Недопустимое имя или тип файла";

// The marker, a space, a fixed sentence, then the reason.
std::string refusal(std::string_view reason) {
  return std::string(kFilesBatchRefused) + " Пачка файлов не отправлена одним сообщением: " + std::string(reason);
}

constexpr const char* kZuraReason = "ядро ZURA принимает файлы по одному";

// "zura~a~b": a hired ZURA agent, recognised without reading agents.json.
bool hired_zura_form(std::string_view id) {
  // "zura~x~y" passes; "zura~~y", "zura~x~" and "zura~x" do not, since the second tilde may be
  // neither first nor last in the rest.
  if (!id.starts_with("zura~")) return false;
  std::string_view rest = id.substr(5);
  auto tilde = rest.find('~');
  return tilde != std::string_view::npos && tilde != 0 && tilde + 1 != rest.size();
}

// {"files": [{"contentBase64", "filename"}...], "message", "session"?,
// "topicId"?}, the contents streamed from disk.
Result<UploadBody> files_upload_body(const std::vector<std::pair<std::string, SendableFile>>& items,
                                     const std::string& message, const std::optional<std::string>& session,
                                     const std::optional<std::string>& topic) {
  UploadBody body;
  body.add_text("{\"files\":[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Every item after the first opens with a comma, giving a JSON array of objects.
    body.add_text(i == 0 ? "{\"contentBase64\":\"" : ",{\"contentBase64\":\"");
    body.add_file_base64(items[i].second.path, items[i].second.size);
    body.add_text("\",\"filename\":");
    TRY_STATUS(body.add_string(items[i].first));
    body.add_text("}");
  }
  body.add_text("],");
  TRY_STATUS(finish_agent_upload(body, message, session, topic));
  return body;
}

std::uint64_t base64_total(const std::vector<std::uint64_t>& sizes) {
  std::uint64_t total = 0;
  // The sum of the encoded lengths, not of the raw sizes.
  for (auto s : sizes) total += base64_length(s);
  return total;
}

}  // namespace

// Both limits are inclusive, and unreadable files count as 0 bytes here.
bool files_upload_size_ok(const std::vector<std::uint64_t>& sizes, std::size_t text_bytes) {
  std::uint64_t raw = 0;
  for (auto s : sizes) raw += s;
  return raw <= kBatchRawLimit && payload_estimate(base64_total(sizes), text_bytes) <= kBatchBodyLimit;
}

Result<std::string> send_files_to_agent(const SendFilesArgs& args) {
  SendFrame frame(args.agentId);
  // An empty list is refused without the marker.
  if (args.attachments.empty()) return fail("Не приложено ни одного файла");
  // Recognised from the id alone, before the agent list is read; after reading, an id starting
  // with "zura~" or a ZURA service URL is refused as well.
  if (hired_zura_form(args.agentId)) return fail(refusal(kZuraReason));
  turns::Agent agent = TRY(find_agent_exactly(args.agentId));
  const turns::Connector& connector = agent.connector;
  if (agent.id.starts_with("zura~") || (connector.url && bridge::zura_is_service_url(*connector.url)))
    return fail(refusal(kZuraReason));
  if (args.attachments.size() > kBatchFileCountLimit)
    return fail(refusal("больше " + std::to_string(kBatchFileCountLimit) + " файлов"));
  // The token is needed before the size checks, since the server's limit query uses it.
  std::optional<std::string> token = TRY(bearer_token(connector));
  TRY_STATUS(bridge::ensure_account_unchanged());
  const bool http = connector.kind == "http";
  if (http) {
    std::vector<std::uint64_t> sizes;
    for (const auto& a : args.attachments) sizes.push_back(size_or_zero(a.path));
    if (!files_upload_size_ok(sizes, args.message.size()))
      return fail(refusal("файлы вместе не влезают в один запрос к мосту"));
    std::string base = TRY(agent_base_url(connector));
    // Any failure of the limit query becomes this refusal, whatever its error text.
    if (!bridge_check_upload_limit(base, token.value_or(""), payload_estimate(base64_total(sizes), args.message.size())))
      return fail(refusal("мост старой версии принимает за раз до 210 МБ"));
  }
  std::vector<std::pair<std::string, SendableFile>> items;
  // Every file passes the store's checks before the message is recorded; the first file that fails
  // ends the send.
  for (const auto& a : args.attachments) items.emplace_back(a.name, TRY(sendable_file(a.path)));
  std::string key = turns::history_key(args.agentId, args.topic);
  TRY_STATUS(turns::record_user_message(
      key, turns::user_message(args.message, args.attachments, std::nullopt, format_local_time())));

  if (connector.kind == "local" || connector.kind == "ssh" || connector.kind == "mock")
    return send_through_turn(agent, key, args.message, args.attachments, args.topic, args.clientMsgId);
  if (!http) return fail("Неизвестный тип коннектора: " + connector.kind);

  // Batches always go by upload: placing files on this computer is for one
  // file at a time.
  std::string base = TRY(agent_base_url(connector));
  std::optional<std::string> session = turns::load_session_id(key);
  UploadBody body = TRY(files_upload_body(items, args.message, session, args.topic));
  TRY_STATUS(bridge::ensure_account_unchanged());
  auto answer = bridge_file_post(base + "/upload", body, token.value_or(""));
  if (!answer) {
    // Only the exact older-bridge text, once trimmed, means the bridge lacks batches; any other
    // failure is returned unchanged and the recorded message stays.
    if (model::trim_unicode(answer.error()) != kOlderBridgeAnswer) return fail(answer.error());
    app_log("files", "мост " + args.agentId + " не знает пачки files — файлы уйдут по одному");
    // The batch message recorded above is taken back out, because the same files are to go one by
    // one next.
    history_remove_unsent_user_message(key, args.message, args.attachments);
    return fail(refusal("мост старой версии принимает файлы по одному"));
  }
  // The reply is recorded as one message for the whole batch.
  return finish_server_answer(key, args.message, *answer);
}

}  // namespace novra::files
