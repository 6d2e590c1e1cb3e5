// The connector of agents behind an HTTP agent server (kind "http"): the
// streamed turn over server-sent events, the one-shot message and the file
// upload, all through the bridge entrances on the shared HTTP clients, with
// one session refresh after a 401.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"
#include "turns/records.hpp"

namespace novra::turns {

// What the streamed turn hands to the runner while events arrive; each is
// called on the turn's own thread, in the order of the events.
struct HttpStreamCallbacks {
  std::function<void(const std::string& delta)> on_delta;
  std::function<void(const std::string& status)> on_status;
  std::function<void(const std::string& phase, const std::optional<std::string>& tool)> on_phase;
  std::function<void()> on_reset;
  std::function<void(const std::string& user_msg_ts)> on_saved;
  std::function<void()> on_inserted;
};

// The longest event-stream line read; a longer one breaks the stream off.
inline constexpr std::size_t kMaxSseLineBytes = 8u << 20;
// The largest file sent by upload; checked before the file is read.
inline constexpr std::uint64_t kMaxUploadBytes = 50ull << 20;

// The streamed turn. Error texts may start with "STOP:" (the server
// reported the turn interrupted), "DROP:" (the stream broke off after the
// server accepted the request) or "TRANSIENT:" (HTTP 5xx).
Result<AgentReply> http_stream_turn(const std::string& agent_id, const Connector& connector, const std::string& text,
                                    const std::optional<std::string>& topic,
                                    const std::optional<std::string>& client_msg_id,
                                    const HttpStreamCallbacks& callbacks);

// One one-shot exchange. `safe_to_repeat` tells whether the message cannot
// have reached the agent (no connection was made, or a gateway answered
// 502/503/529), so that repeating it cannot run the agent twice.
struct HttpAttempt {
  Result<AgentReply> reply;
  bool safe_to_repeat = false;
};
HttpAttempt http_message_attempt(const std::string& agent_id, const Connector& connector, const std::string& text,
                                 const std::optional<std::string>& topic,
                                 const std::optional<std::string>& client_msg_id);

// Sends the attachments one by one; the message text goes with the last
// one. A file placed directly on this computer is announced by notify-file;
// it falls back to upload only when the announcement surely did not arrive
// (no connection, an error status, a refused refresh), never after a
// time-out or an unreadable success, so the agent never gets a file twice.
// The result is the last file's answer.
Result<AgentReply> http_send_files(const std::string& agent_id, const Connector& connector, const std::string& text,
                                   const std::vector<Attachment>& attachments,
                                   const std::optional<std::string>& topic);

// Writing a file straight into the upload folder of an agent server that
// runs on this computer; filled in by the file store at start-up. Without
// it every file goes by upload.
struct DirectPlacement {
  // Whether the connector's host hints name this computer.
  std::function<bool(const DirectLocal&)> host_matches;
  // Writes the file into the folder; the written path ("/"-separated).
  std::function<Result<std::string>(const std::string& folder, const std::string& name, std::string_view bytes)>
      place;
};
void set_direct_placement(DirectPlacement placement);

// "…/send" → "…/stream"; otherwise trailing "/" removed and "/stream" added.
std::string http_stream_address(std::string_view url);
// The url without a final "/send" (or without trailing "/").
std::string http_base_address(std::string_view url);

struct MessageIds {
  std::string userMsgTs;
  std::string msgTs;
  bool inserted = false;
};
MessageIds read_message_ids(const nlohmann::json& answer);
std::string read_message_ts(const nlohmann::json& answer, std::string_view ts_key, std::string_view id_key);
// The text after the first "/" when that "/" is neither first nor last.
std::optional<std::string> after_first_slash(std::string_view text);

}  // namespace novra::turns
