/*
 * Builds and sends the bridge requests that history sync needs, and reads their answers. Every
 * request goes through http_request_with_bearer. bridge_history_get adds a single session refresh
 * after 401/403 and hands the new token back to the caller, while history_total_probe makes one
 * plain attempt. parse_history_headers turns the X-History-* headers into HistoryHeaders, which
 * incremental_sync_usable checks against a stored SyncPoint. deleted_log_url, deleted_log_error
 * and deleted_log_entries read the deletions log into RemoteDeletion values.
 */
#include "conversations/history_reads.hpp"

#include <nlohmann/json.hpp>

#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/session_file.hpp"
#include "bridge/session_refresh.hpp"
#include "bridge/text_util.hpp"
#include "model/json_reader.hpp"
#include "model/unicode.hpp"

namespace novra::conversations {

using json = nlohmann::json;

namespace {

// A transport error gives the entrance failover text when there is one, else the error's message;
// an HTTP answer gives its status and the peer text of its body.
std::string failure_text(const http::Outcome& outcome, std::string_view url) {
  if (!outcome) {
    // A silent entrance makes the next request go to the other one.
    if (auto text = bridge::entrance_failover(outcome.error(), url)) return "история моста: " + *text;
    return "история моста: " + outcome.error().message;
  }
  return "история моста: HTTP " + std::to_string(outcome->status) + ": " + bridge::peer_text(outcome->body);
}

// Any response below 400 counts as success, including 3xx.
bool success(const http::Outcome& outcome) { return outcome && outcome->status < 400; }

}  // namespace

std::optional<std::uint64_t> parse_header_number(std::string_view text) {
  std::string_view t = model::trim_unicode(text);
  // A lone "+" leaves nothing and gives nullopt; a sign of "-" or an inner space fails as a
  // non-digit.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The value stays valid while value·10 + digit ≤ UINT64_MAX, that is value ≤ (UINT64_MAX −
    // digit) / 10. So "18446744073709551615" parses, and "18446744073709551616" gives nullopt at
    // its last digit.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

http::Outcome http_request_with_bearer(std::string_view url, int timeout_sec, std::string_view token) {
  http::Request request = bridge::bridge_get(url);
  request.timeout = std::chrono::seconds(timeout_sec);
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return bridge::send_on_agent(request);
}

Result<http::Response> bridge_history_get(std::string_view url, int timeout_sec, std::string& token) {
  auto first = http_request_with_bearer(url, timeout_sec, token);
  if (success(first)) return std::move(*first);
  // Only a 401 or 403 sent with a token refreshes. Transport errors, other statuses and tokenless
  // requests fail at once.
  bool refused = first && (first->status == 401 || first->status == 403);
  if (!refused || token.empty()) return fail(failure_text(first, url));
  // A refresh error is returned as it is, and the repeat is not refreshed again.
  token = TRY(bridge::refresh_bridge_session(token));
  auto again = http_request_with_bearer(url, timeout_sec, token);
  if (success(again)) return std::move(*again);
  return fail(failure_text(again, url));
}

std::string history_non_json_error(std::string_view parser_message) {
  return "история моста: не-JSON: " + std::string(parser_message);
}

std::string bridge_query_after(std::string_view url, std::uint64_t n) {
  std::string out(url);
  out += url.find('?') != std::string_view::npos ? "&" : "?";
  return out + "after=" + std::to_string(n);
}

HistoryHeaders parse_history_headers(const http::Response& answer) {
  HistoryHeaders h;
  // Values are trimmed; a missing header leaves the field at its default.
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    auto v = answer.header(name);
    if (!v) return std::nullopt;
    return std::string(model::trim_unicode(*v));
  };
  // An unparsable seq leaves seq unset, which makes the answer unusable for an incremental merge.
  if (auto v = value("X-History-Seq")) h.seq = parse_header_number(*v);
  if (auto v = value("X-History-Cleared-At")) h.clearedAt = *v;
  // An absent header compares unequal to "1", so it reads as false.
  h.incremental = value("X-History-Incremental") == "1";
  h.gap = value("X-History-Gap") == "1";
  if (auto v = value("X-History-Deleted")) h.deleted = !v->empty();
  // A present but unparsable value falls back to 1.
  if (auto v = value("X-History-Deleted-From")) h.deletedFrom = parse_header_number(*v).value_or(1);
  return h;
}

bool incremental_sync_usable(const model::SyncPoint& point, const HistoryHeaders& headers) {
  // seq + 1 without overflow: the largest stored seq reaches every log.
  bool log_reaches = point.seq == UINT64_MAX || point.seq + 1 >= headers.deletedFrom;
  // Example: stored seq 10 with deletedFrom 11 is usable; deletedFrom 12 is not, because deletions
  // after seq 10 may be missing. clearedAt must match as exact text.
  return headers.seq && headers.incremental && !headers.gap && headers.clearedAt == point.clearedAt && log_reaches;
}

std::optional<CachePair> history_total_probe(std::string_view url, std::string_view token) {
  auto answer = http_request_with_bearer(url, 15, token);
  if (!success(answer)) return std::nullopt;
  auto total_text = answer->header("X-History-Total");
  if (!total_text) return std::nullopt;
  auto total = parse_header_number(*total_text);
  if (!total) return std::nullopt;
  auto body = model::parse_json(answer->body);
  if (!body) return std::nullopt;
  std::string newest;
  // newest stays "" when the body is not a non-empty array or its last element has no string ts;
  // the total is still returned.
  if (body->is_array() && !body->empty() && body->back().is_object()) {
    auto it = body->back().find("ts");
    if (it != body->back().end() && it->is_string()) newest = it->get<std::string>();
  }
  return CachePair{*total, newest};
}

std::string deleted_log_url(std::string_view history_url, std::uint64_t n) {
  auto q = history_url.find('?');
  // "/deleted" goes before any query, so ".../history?subagent=x" with 5 gives
  // ".../history/deleted?subagent=x&after=5".
  if (q == std::string_view::npos) return std::string(history_url) + "/deleted?after=" + std::to_string(n);
  return std::string(history_url.substr(0, q)) + "/deleted?" + std::string(history_url.substr(q + 1)) +
         "&after=" + std::to_string(n);
}

Result<json> deleted_log_error(const http::Response& answer) {
  // The status is not checked here; only a body that fails to parse becomes an error.
  auto parsed = model::parse_json(answer.body);
  if (!parsed) return fail("журнал удалений: " + parsed.error());
  return std::move(*parsed);
}

std::vector<RemoteDeletion> deleted_log_entries(const json& answer) {
  std::vector<RemoteDeletion> out;
  // A non-object answer, or one without a "deleted" array, yields no deletions.
  if (!answer.is_object()) return out;
  auto list = answer.find("deleted");
  if (list == answer.end() || !list->is_array()) return out;
  for (const json& e : *list) {
    if (!e.is_object()) continue;
    auto ts = e.find("ts");
    std::string stamp = ts != e.end() && ts->is_string() ? std::string(model::trim_unicode(ts->get<std::string>())) : "";
    // A deletion without a nonblank ts cannot be matched against messages, so it is skipped.
    if (stamp.empty()) continue;
    auto role = e.find("role");
    // "assistant" maps to "agent"; any other or missing role maps to "user".
    bool agent = role != e.end() && role->is_string() && role->get<std::string>() == "assistant";
    out.push_back({agent ? "agent" : "user", stamp});
  }
  return out;
}

}  // namespace novra::conversations
