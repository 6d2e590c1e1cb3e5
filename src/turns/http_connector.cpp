/*
 * Talks to an agent over HTTP in three ways: a streamed turn read as server-sent events, a
 * one-shot JSON POST, and file deliveries. Files are either placed directly and announced, or
 * uploaded base64-encoded. Every request carries the conversation's stored session, and a 401
 * while a token is held triggers one session refresh and one resend. reply_from_answer turns each
 * answer into an AgentReply, keeping a session id the answer names and fetching the reply files it
 * lists. The direct-placement hooks live in a global guarded by a mutex: set_direct_placement
 * replaces them and each file delivery takes a copy.
 */
#include "turns/http_connector.hpp"

#include <openssl/evp.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/session_refresh.hpp"
#include "bridge/shared_clients.hpp"
#include "bridge/text_util.hpp"
#include "model/json_reader.hpp"
#include "model/unicode.hpp"
#include "model/plain_values.hpp"
#include "shell/app_log.hpp"
#include "shell/device_id.hpp"
#include "shell/helpers.hpp"
#include "shell/whole_file.hpp"
#include "turns/http_reply_files.hpp"
#include "turns/reply_files.hpp"
#include "turns/session_ids.hpp"
#include "turns/text.hpp"
#include "turns/turn_config.hpp"

namespace novra::turns {
namespace {

using nlohmann::json;

constexpr const char* kNoUrlText = "Для http-коннектора нужен url";

// Guards g_placement; readers take a copy, so the hooks are called without holding this mutex.
std::mutex g_placement_mu;
DirectPlacement g_placement;

DirectPlacement direct_placement() {
  std::lock_guard guard(g_placement_mu);
  return g_placement;
}

// Gives the same key as history_key; the session id is stored and looked up under it.
std::string conversation_key(const std::string& agent_id, const std::optional<std::string>& topic) {
  return topic && !topic->empty() ? agent_id + "@" + *topic : agent_id;
}

// JSON null when no session is kept, so the body's "session" member is always present.
json stored_session(const std::string& key) {
  auto id = load_session_id(key);
  return id ? json(*id) : json(nullptr);
}

// Only a non-empty string replaces the stored session; a missing, null or empty "session" keeps
// the old one.
void keep_session(const std::string& key, const json& answer) {
  auto it = answer.find("session");
  if (it != answer.end() && it->is_string() && !it->get<std::string>().empty())
    save_session_id(key, it->get<std::string>());
}

// The reply an agent's answer carries: its text ("reply", empty when it has
// none), the files it names fetched from `address`, and the ids of the two
// messages; a session the answer names is kept for `key`.
AgentReply reply_from_answer(const std::string& key, const std::string& address,
                             const std::optional<std::string>& token, const json& answer) {
  // The session is kept before the reply files are fetched, so a failure while fetching does not
  // lose it.
  keep_session(key, answer);
  AgentReply reply;
  reply.reply = model::text_member(answer, "reply");
  reply.attachments = http_fetch_reply_files(address, token, answer);
  MessageIds ids = read_message_ids(answer);
  reply.userMsgTs = ids.userMsgTs;
  reply.msgTs = ids.msgTs;
  reply.inserted = ids.inserted;
  return reply;
}

void add_auth(http::Request& req, const std::optional<std::string>& token) {
  // An empty token sends no header at all: "Bearer " alone would only leak
  // that this computer has no session.
  if (token && !token->empty()) req.headers.emplace_back("Authorization", "Bearer " + *token);
}

// An empty token counts as none, so a 401 without a real token is reported rather than refreshed.
bool has_token(const std::optional<std::string>& token) { return token && !token->empty(); }

// An empty refreshed text becomes no token, so the resend carries no Authorization header.
std::optional<std::string> refreshed_token(const std::string& token_text) {
  return token_text.empty() ? std::nullopt : std::optional<std::string>(token_text);
}

// The body is trimmed and cut to 200 characters. A 5xx status gets the prefix TRANSIENT:, e.g. 503
// gives "TRANSIENT:HTTP 503 …", while other statuses get the plain error text.
std::string status_text(int status, std::string_view body) {
  std::string cut = model::first_chars(model::trim_unicode(body), 200);
  if (status >= 500 && status <= 599) return "TRANSIENT:HTTP " + std::to_string(status) + " от агента: " + cut;
  return "Агент ответил ошибкой HTTP " + std::to_string(status) + ": " + cut;
}

std::string transport_text(const http::TransportError& e, std::string_view target, std::string_view tail) {
  // A text from entrance_failover replaces this function's own message.
  if (auto text = bridge::entrance_failover(e, target)) return *text;
  return "Не удалось соединиться с агентом по адресу " + std::string(target) + " (" + e.message + ")" +
         std::string(tail);
}

std::string base64(std::string_view bytes) {
  // The output is sized at four characters per started group of three bytes: 5 bytes give 8
  // characters. The string is then cut to the length EVP_EncodeBlock reports.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// ---- the event stream ----

enum class StreamEnd { Open, Done, Error, Broken };

// Parser state for one event stream. `line` holds an unfinished line across chunks. `event` keeps
// the last "event:" name for every following data line. `buffer` collects delta text, and `end`
// leaves Open once, after which feed stops.
struct StreamState {
  const HttpStreamCallbacks& cb;
  std::string line;
  std::optional<std::string> event;
  std::string buffer;
  std::string kept_user_ts;
  json final_answer;
  StreamEnd end = StreamEnd::Open;
  std::string error;

  // Event names not listed here are ignored, as is a delta whose text is missing, not a string or
  // empty.
  void handle(const std::string& name, const json& data) {
    if (name == "delta") {
      auto it = data.find("text");
      if (data.is_object() && it != data.end() && it->is_string() && !it->get<std::string>().empty()) {
        std::string piece = it->get<std::string>();
        buffer += piece;
        cb.on_delta(piece);
      }
    } else if (name == "phase") {
      if (!data.is_object()) return;
      auto phase = data.find("phase");
      if (phase == data.end() || !phase->is_string()) return;
      std::optional<std::string> tool;
      auto t = data.find("tool");
      if (t != data.end() && t->is_string() && !t->get<std::string>().empty()) tool = t->get<std::string>();
      cb.on_phase(phase->get<std::string>(), tool);
    } else if (name == "reset") {
      // A reset drops the text streamed so far, so earlier deltas do not reach the final reply.
      buffer.clear();
      cb.on_reset();
    } else if (name == "saved") {
      std::string ts = read_message_ts(data, "userMsgTs", "userMsgId");
      if (!ts.empty()) {
        // The ts is kept so the final reply can use it when the done event names none.
        kept_user_ts = ts;
        cb.on_saved(ts);
      }
    } else if (name == "vstavleno") {
      cb.on_inserted();
    } else if (name == "error") {
      // A non-object error payload gets a generic text; `"interrupted": true` adds the prefix
      // STOP:.
      auto e = data.is_object() ? data.find("error") : data.end();
      std::string text = data.is_object() && e != data.end() && e->is_string() ? e->get<std::string>()
                                                                               : "Агент вернул ошибку";
      auto intr = data.is_object() ? data.find("interrupted") : data.end();
      if (data.is_object() && intr != data.end() && intr->is_boolean() && intr->get<bool>()) text = "STOP:" + text;
      error = std::move(text);
      end = StreamEnd::Error;
    } else if (name == "done") {
      // The done payload becomes the final answer; setting `end` makes feed stop taking chunks.
      final_answer = data;
      end = StreamEnd::Done;
    }
  }

  void take_line(std::string_view l) {
    // Any line that is not UTF-8 ends the stream with a DROP: text.
    if (!is_valid_utf8(l)) {
      error = "DROP:Обрыв SSE-потока: stream did not contain valid UTF-8";
      end = StreamEnd::Broken;
      return;
    }
    if (l.ends_with('\n')) l.remove_suffix(1);
    while (l.ends_with('\r')) l.remove_suffix(1);
    // Blank lines and comment lines starting with ":" are skipped. A data line with no event name
    // before it, an empty value or JSON that does not parse is ignored.
    if (l.empty() || l.starts_with(':')) return;
    if (l.starts_with("event:")) {
      event = model::trim_unicode(l.substr(6));
      return;
    }
    if (!l.starts_with("data:")) return;
    std::string_view rest = model::trim_unicode(l.substr(5));
    if (rest.empty()) return;
    json data = model::parse_json_or_discarded(rest);
    if (data.is_discarded() || !event) return;
    handle(*event, data);
  }

  // Returns false when the reading is over.
  bool feed(std::string_view chunk) {
    // The chunk is cut at each newline; a piece without one stays in `line` until a later chunk
    // ends it. For example, `data: {"a"` followed by `:1}\n` is taken as one line.
    while (!chunk.empty() && end == StreamEnd::Open) {
      auto nl = chunk.find('\n');
      std::string_view part = nl == std::string_view::npos ? chunk : chunk.substr(0, nl + 1);
      chunk.remove_prefix(part.size());
      // The limit is checked before appending, so the held line never grows past kMaxSseLineBytes.
      if (line.size() + part.size() > kMaxSseLineBytes) {
        error = "DROP:Обрыв SSE-потока: строка потока длиннее 8 МиБ";
        end = StreamEnd::Broken;
        break;
      }
      line += part;
      if (line.ends_with('\n')) {
        std::string whole;
        whole.swap(line);
        take_line(whole);
      }
    }
    // False makes the client stop reading the stream.
    return end == StreamEnd::Open;
  }
};

struct StreamOpen {
  int status = 0;  // 0: no answer came
  std::string error_body;
  std::optional<http::TransportError> transport;
};

StreamOpen open_stream(const std::string& address, const std::string& body, const std::optional<std::string>& token,
                       StreamState& state) {
  http::Request req = bridge::bridge_post(address);
  req.headers.emplace_back("Accept", "text/event-stream");
  add_auth(req, token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  StreamOpen open;
  bool opened = false;
  http::StreamHandler handler;
  handler.on_head = [&](const http::Response& head) {
    open.status = head.status;
    // Only a status below 400 opens the event stream and reports "writing"; an error answer's body
    // is kept instead.
    if (head.status < 400) {
      opened = true;
      state.cb.on_status("writing");
    }
    return true;
  };
  handler.on_data = [&](std::string_view chunk) {
    if (!opened) {
      // At most 64 KiB of an error body is kept.
      if (open.error_body.size() < 64 * 1024) open.error_body.append(chunk.substr(0, 64 * 1024));
      return true;
    }
    return state.feed(chunk);
  };
  auto outcome = bridge::http_agent_stream().stream(req, handler);
  // The transport error is kept even after a head arrived; a status of 0 alone means no answer
  // came.
  if (!outcome) open.transport = outcome.error();
  return open;
}

}  // namespace

std::string http_stream_address(std::string_view url) {
  // "…/agent/send" becomes "…/agent/stream"; any other URL loses its trailing slashes and gets
  // "/stream".
  if (url.ends_with("/send")) return std::string(url.substr(0, url.size() - 5)) + "/stream";
  return bridge::trim_trailing_slashes(url) + "/stream";
}

std::string http_base_address(std::string_view url) {
  if (url.ends_with("/send")) return std::string(url.substr(0, url.size() - 5));
  return bridge::trim_trailing_slashes(url);
}

// Prefers a non-empty string under ts_key. Otherwise it returns the text after the first "|" of
// the id_key string ("x|123" gives "123"), else an empty string.
std::string read_message_ts(const json& answer, std::string_view ts_key, std::string_view id_key) {
  if (!answer.is_object()) return "";
  auto ts = answer.find(std::string(ts_key));
  if (ts != answer.end() && ts->is_string() && !ts->get<std::string>().empty()) return ts->get<std::string>();
  auto id = answer.find(std::string(id_key));
  if (id != answer.end() && id->is_string()) {
    const std::string& s = id->get_ref<const std::string&>();
    auto bar = s.find('|');
    if (bar != std::string::npos) return s.substr(bar + 1);
  }
  return "";
}

MessageIds read_message_ids(const json& answer) {
  MessageIds ids;
  ids.userMsgTs = read_message_ts(answer, "userMsgTs", "userMsgId");
  ids.msgTs = read_message_ts(answer, "msgTs", "msgId");
  if (answer.is_object()) {
    auto v = answer.find("vstavleno");
    // `inserted` is true only for a boolean true under "vstavleno".
    ids.inserted = v != answer.end() && v->is_boolean() && v->get<bool>();
  }
  return ids;
}

// "a/b/c" gives "b/c"; "/b", "a/" and "ab" give nullopt.
std::optional<std::string> after_first_slash(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return std::nullopt;
  return std::string(text.substr(slash + 1));
}

namespace {

// The body both the streamed and the one-shot request carry.
json message_body(const std::string& agent_id, const std::string& key, const std::string& text,
                  const std::optional<std::string>& topic, const std::optional<std::string>& client_msg_id) {
  // clientMsgId is sent only when not empty, and "subagent" only when the agent id has a part
  // after its first "/".
  json body = json::object();
  if (client_msg_id && !client_msg_id->empty()) body["clientMsgId"] = *client_msg_id;
  body["message"] = text;
  body["session"] = stored_session(key);
  if (auto sub = after_first_slash(agent_id)) body["subagent"] = *sub;
  if (topic && !topic->empty()) body["topicId"] = *topic;
  return body;
}

}  // namespace

Result<AgentReply> http_stream_turn(const std::string& agent_id, const Connector& connector, const std::string& text,
                                    const std::optional<std::string>& topic,
                                    const std::optional<std::string>& client_msg_id,
                                    const HttpStreamCallbacks& callbacks) {
  if (!connector.url) return fail(kNoUrlText);
  std::string address = http_stream_address(*connector.url);
  std::string key = conversation_key(agent_id, topic);
  std::string body_text = message_body(agent_id, key, text, topic, client_msg_id).dump();

  std::optional<std::string> token = connector.token;
  StreamState state{callbacks};
  StreamOpen open = open_stream(address, body_text, token, state);
  // One refresh and one reopen on the same state; the 401 answer was never opened, so none of its
  // body reached the parser.
  if (open.status == 401 && has_token(token)) {
    auto fresh = bridge::refresh_bridge_session(*token);
    // A refused refresh ends the turn with the refresh's own error text.
    if (!fresh) return fail(fresh.error());
    token = refreshed_token(*fresh);
    open = open_stream(address, body_text, token, state);
  }
  if (open.status == 0) return fail(transport_text(*open.transport, address, " — проверьте, что агент запущен"));
  if (open.status >= 400) return fail(status_text(open.status, open.error_body));

  // A stream that closed cleanly may leave a final unterminated line in `line`; it is parsed here
  // before the end state is judged.
  if (state.end == StreamEnd::Open && !open.transport && !state.line.empty()) {
    // The last line may come without its line break.
    std::string last;
    last.swap(state.line);
    state.take_line(last);
  }
  switch (state.end) {
    case StreamEnd::Error:
    case StreamEnd::Broken:
      return fail(state.error);
    case StreamEnd::Open:
      if (open.transport) {
        // A time-out or would-block also asks for the entrances to be rechecked before the drop is
        // reported.
        if (open.transport->io == http::IoKind::TimedOut || open.transport->io == http::IoKind::WouldBlock)
          bridge::request_entrance_recheck();
        return fail("DROP:Обрыв SSE-потока: " + open.transport->message);
      }
      // The stream closed without an error but never sent done.
      return fail("DROP:Поток завершился без финального события (done)");
    case StreamEnd::Done:
      break;
  }
  const json& done = state.final_answer;
  AgentReply reply = reply_from_answer(key, address, token, done);
  // The streamed text wins; the final answer's "reply" stands in only when
  // nothing but white space came.
  std::string trimmed = trim_text(state.buffer);
  // The trimmed streamed text wins. When only white space streamed, the done answer's text "reply"
  // is kept if present; otherwise the untrimmed buffer is used. E.g. a buffer of "  " with
  // `{"reply":"Hi"}` gives "Hi".
  if (!trimmed.empty()) reply.reply = trimmed;
  else if (!model::find_text(done, "reply")) reply.reply = state.buffer;
  // Falls back to the ts of the saved event when the done answer names none.
  if (reply.userMsgTs.empty()) reply.userMsgTs = state.kept_user_ts;
  return reply;
}

namespace {

// Outcome of one POST: `answer` is set only for a status below 400, `error` otherwise.
struct Exchange {
  std::optional<http::Response> answer;  // status below 400
  std::optional<std::string> error;
  bool safe_to_repeat = false;
  // The request surely did not reach its handler: no connection, a refused
  // refresh, or an error status.
  bool not_delivered = false;
};

// POST with the refresh rule; `map` turns a failure into its text.
Exchange post_json(const std::string& address, const std::string& body, std::optional<std::string>& token,
                   const std::string& device, std::chrono::seconds timeout,
                   const std::function<std::string(const http::Outcome&)>& map) {
  // The request is rebuilt for each send, so the resend after a refresh carries the new token.
  auto send = [&] {
    http::Request req = bridge::bridge_post(address);
    add_auth(req, token);
    if (!device.empty()) req.headers.emplace_back("X-Device-Token", device);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    req.timeout = timeout;
    return bridge::send_on_agent(req);
  };
  http::Outcome outcome = send();
  Exchange ex;
  if (outcome && outcome->status == 401 && has_token(token)) {
    auto fresh = bridge::refresh_bridge_session(*token);
    if (!fresh) {
      // The first send got a 401, so the request counts as not delivered when the refresh is
      // refused.
      ex.error = fresh.error();
      ex.not_delivered = true;
      return ex;
    }
    token = refreshed_token(*fresh);
    outcome = send();
  }
  if (outcome && outcome->status < 400) {
    ex.answer = std::move(*outcome);
    return ex;
  }
  if (!outcome) {
    // Only a failure to resolve or connect sets safe_to_repeat and not_delivered; other transport
    // failures, such as a time-out, set neither.
    ex.safe_to_repeat = outcome.error().cls == http::ErrorClass::Resolve ||
                        outcome.error().cls == http::ErrorClass::Connect;
    ex.not_delivered = ex.safe_to_repeat;
  } else {
    int s = outcome->status;
    // Every error status counts as not delivered; only 502, 503 and 529 set safe_to_repeat.
    ex.safe_to_repeat = s == 502 || s == 503 || s == 529;
    ex.not_delivered = true;
  }
  ex.error = map(outcome);
  return ex;
}

}  // namespace

HttpAttempt http_message_attempt(const std::string& agent_id, const Connector& connector, const std::string& text,
                                 const std::optional<std::string>& topic,
                                 const std::optional<std::string>& client_msg_id) {
  // The attempt starts as the missing-url failure, which is what returns when there is no url.
  HttpAttempt attempt{fail(kNoUrlText), false};
  if (!connector.url) return attempt;
  const std::string& url = *connector.url;
  std::string key = conversation_key(agent_id, topic);
  json body = message_body(agent_id, key, text, topic, client_msg_id);
  // For a URL that zura_is_service_url accepts, the text is also sent under "text".
  if (bridge::zura_is_service_url(url)) body["text"] = text;
  auto timeout = std::chrono::seconds(turn_config().claudeTimeoutSec);
  auto device = device_id();
  std::optional<std::string> token = connector.token;
  // The device header is sent only when a device id is available.
  Exchange ex = post_json(url, body.dump(), token, device ? *device : "", timeout, [&](const http::Outcome& o) {
    if (!o) return transport_text(o.error(), url, " — проверьте, что агент запущен и адрес верен");
    return status_text(o->status, o->body);
  });
  if (ex.error) {
    attempt.reply = fail(*ex.error);
    attempt.safe_to_repeat = ex.safe_to_repeat;
    return attempt;
  }
  auto parsed = model::parse_json(ex.answer->body);
  if (!parsed) {
    attempt.reply = fail("Агент вернул не-JSON ответ: " + parsed.error());
    return attempt;
  }
  json& answer = *parsed;
  // A one-shot answer must be an object with a string "reply", or the turn fails.
  if (!answer.is_object() || !answer.contains("reply") || !answer["reply"].is_string()) {
    attempt.reply = fail("В ответе нет поля 'reply'");
    return attempt;
  }
  attempt.reply = reply_from_answer(key, url, token, answer);
  return attempt;
}

Result<AgentReply> http_send_files(const std::string& agent_id, const Connector& connector, const std::string& text,
                                   const std::vector<Attachment>& attachments,
                                   const std::optional<std::string>& topic) {
  if (!connector.url) return fail(kNoUrlText);
  std::string upload = http_base_address(*connector.url) + "/upload";
  std::string notify = http_base_address(*connector.url) + "/notify-file";
  DirectPlacement placement = direct_placement();
  // Direct placement needs the connector's directLocal, both hooks set, and host_matches agreeing.
  bool direct = connector.directLocal && placement.host_matches && placement.place &&
                placement.host_matches(*connector.directLocal);
  std::string key = conversation_key(agent_id, topic);
  auto timeout = std::chrono::seconds(turn_config().claudeTimeoutSec);
  std::optional<std::string> token = connector.token;
  // Every file through the store's check before the first one is sent; the
  // bytes are then read from the store's own path, never through a link.
  std::vector<std::optional<std::filesystem::path>> stored;
  // TRY returns on the first file that fails the store's check, so no file is sent before all have
  // passed.
  for (const auto& a : attachments) stored.push_back(TRY(attachment_store_file(a)));
  AgentReply result;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const Attachment& a = attachments[i];
    // Only the last file carries the text; earlier files go with an empty message.
    std::string message = i + 1 == attachments.size() ? text : "";
    // The size is checked before anything is read, so a huge file never
    // reaches memory.
    auto read = stored[i] ? read_file_bytes(*stored[i], kMaxUploadBytes, false)
                          : std::expected<std::string, int>(std::unexpected(ENOENT));
    // A file over kMaxUploadBytes reports EFBIG, and an attachment with no stored path is reported
    // as ENOENT.
    if (!read && read.error() == EFBIG)
      return fail("Не удалось прочитать файл " + a.name + ": файл больше 50 МБ — агенту его не отправить");
    if (!read) return fail("Не удалось прочитать файл " + a.name + ": " + os_error_text(read.error()));
    const std::string& bytes = *read;
    if (direct) {
      auto placed = placement.place(connector.directLocal->uploadsDir, a.name, bytes);
      if (!placed) {
        app_log("files", "локальная укладка не удалась (" + agent_id + "), фолбэк на /upload: " + placed.error());
      } else {
        // The notice names only the part after the last "/" of the path the placement returned.
        auto slash = placed->rfind('/');
        json note = json::object();
        note["filename"] = slash == std::string::npos ? *placed : placed->substr(slash + 1);
        note["message"] = message;
        note["session"] = stored_session(key);
        Exchange ex = post_json(notify, note.dump(), token, "", timeout, [&](const http::Outcome& o) {
          if (!o) {
            if (auto t = bridge::entrance_failover(o.error(), notify)) return *t;
            return "Не удалось уведомить агента о файле: " + o.error().message;
          }
          return "notify-file HTTP " + std::to_string(o->status) + ": " + model::first_chars(model::trim_unicode(o->body), 200);
        });
        std::optional<std::string> failure = ex.error;
        json answer;
        if (!failure) {
          auto parsed = model::parse_json(ex.answer->body);
          if (parsed)
            answer = std::move(*parsed);
          else
            failure = "Мост вернул не-JSON на notify-file: " + parsed.error();
        }
        if (!failure) {
          result = reply_from_answer(key, notify, token, answer);
          continue;
        }
        // A time-out or an unreadable success may mean the agent already
        // has the file: uploading it too would hand it over twice.
        if (!ex.not_delivered) return fail(*failure);
        app_log("files", "notify-file не удался (" + agent_id + "), фолбэк на /upload: " + *failure);
      }
    }
    json body = json::object();
    body["contentBase64"] = base64(bytes);
    body["filename"] = a.name;
    body["message"] = message;
    body["session"] = stored_session(key);
    if (topic && !topic->empty()) body["topicId"] = *topic;
    Exchange ex = post_json(upload, body.dump(), token, "", timeout, [&](const http::Outcome& o) {
      if (!o) {
        if (auto t = bridge::entrance_failover(o.error(), upload)) return *t;
        return "Не удалось загрузить файл агенту (" + o.error().message + ") — проверьте, что агент запущен и адрес верен";
      }
      return status_text(o->status, o->body);
    });
    if (ex.error) return fail(*ex.error);
    auto parsed = model::parse_json(ex.answer->body);
    if (!parsed) return fail("Мост вернул не-JSON ответ на upload: " + parsed.error());
    json answer = std::move(*parsed);
    if (!answer.is_object() || !answer.contains("reply") || !answer["reply"].is_string())
      return fail("В ответе upload нет поля 'reply'");
    // Each file overwrites `result`, so the last file's reply is returned; no attachments give an
    // empty AgentReply.
    result = reply_from_answer(key, upload, token, answer);
  }
  return result;
}

// Replaces both hooks under the lock; deliveries already running keep the copy they took.
void set_direct_placement(DirectPlacement placement) {
  std::lock_guard guard(g_placement_mu);
  g_placement = std::move(placement);
}

}  // namespace novra::turns
