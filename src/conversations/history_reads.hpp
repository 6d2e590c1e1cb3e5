// The requests with which history synchronisation reads a conversation from
// the bridge: the authorised GET of a history address (one session refresh
// after 401/403), the X-History-* headers and the rule that decides whether
// an incremental answer may be merged, the probe of a history's size and
// newest entry, and the deletions log. Blocking calls on the caller's thread
// through the shared client, each with its own time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "conversations/sync_points.hpp"
#include "http/client.hpp"
#include "model/history_records.hpp"
#include "result.hpp"

namespace novra::conversations {

struct HistoryHeaders {
  std::optional<std::uint64_t> seq;  // X-History-Seq
  std::string clearedAt;             // X-History-Cleared-At ("" when absent)
  bool incremental = false;          // X-History-Incremental is "1"
  bool gap = false;                  // X-History-Gap is "1"
  bool deleted = false;              // X-History-Deleted present and not blank
  std::uint64_t deletedFrom = 1;     // X-History-Deleted-From
};

// A message deleted at the bridge: role "agent" or "user" and its bridge time.
struct RemoteDeletion {
  std::string role;
  std::string ts;
  bool operator==(const RemoteDeletion&) const = default;
};

// Decimal digits with an optional leading "+", after trimming; nullopt for
// anything else or more than 64 bits.
std::optional<std::uint64_t> parse_header_number(std::string_view text);

// GET on the active entrance, the time-out, and "Authorization: Bearer"
// only with a token.
http::Outcome http_request_with_bearer(std::string_view url, int timeout_sec, std::string_view token);

// An answer below 400, or "история моста: {}" / the refresh's own text. A
// 401/403 with a token refreshes the session once and repeats; `token` is
// replaced by the new one for the rest of the caller's requests.
Result<http::Response> bridge_history_get(std::string_view url, int timeout_sec, std::string& token);

std::string history_non_json_error(std::string_view parser_message);

// url + ("&" when it holds "?", else "?") + "after=" + n.
std::string bridge_query_after(std::string_view url, std::uint64_t n);

HistoryHeaders parse_history_headers(const http::Response& answer);

// No gap, an incremental answer with a seq, the same clearedAt, and a
// deletions log that reaches back to the entry after the stored point.
bool incremental_sync_usable(const model::SyncPoint& point, const HistoryHeaders& headers);

// (X-History-Total, ts of the newest entry) of a "limit=1" read (15 s, no
// refresh); nullopt on any problem.
std::optional<CachePair> history_total_probe(std::string_view url, std::string_view token);

// "{path}/deleted?{query}&after={n}" or "{url}/deleted?after={n}".
std::string deleted_log_url(std::string_view history_url, std::uint64_t n);

// The answer's body as JSON, or "журнал удалений: {}".
Result<nlohmann::json> deleted_log_error(const http::Response& answer);
std::vector<RemoteDeletion> deleted_log_entries(const nlohmann::json& answer);

}  // namespace novra::conversations
