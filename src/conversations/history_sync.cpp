/*
 * Synchronises one conversation with the bridge. bridge_sync_history finds the agent's HTTP
 * connector, derives the history address and calls sync_conversation. sync_conversation first
 * sends any pending clear, then makes an incremental read after the stored sync point, a cheap
 * probe against the cached size when there is no point, or a full read. Agent conversations merge
 * the bridge's entries into the local history and apply clears made on other devices; topic
 * conversations replace the local history with the bridge's copy. The sync point and cache pair
 * are stored only when no attachment file failed, so a failed file makes the next sync read again.
 */
#include "conversations/history_sync.hpp"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agents/registry.hpp"
#include "bridge/account_generation.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/pending_clear.hpp"
#include "bridge/session_file.hpp"
#include "conversations/chat_clear.hpp"
#include "conversations/companion_files.hpp"
#include "conversations/history_entries.hpp"
#include "conversations/history_reads.hpp"
#include "conversations/sync_points.hpp"
#include "model/json_reader.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/helpers.hpp"
#include "turns/history.hpp"
#include "turns/http_connector.hpp"
#include "turns/record_json.hpp"
#include "turns/text.hpp"

namespace novra::conversations {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string label_of(const SyncTarget& t) { return t.topic ? "тема" : "история"; }

// A GET of the conversation: the agent's own token (refreshed once), or the
// bridge session for a topic.
Result<http::Response> read_history(SyncTarget& t, std::string_view url, int seconds) {
  // Topic reads use the bridge session and leave t.token alone; agent reads may replace t.token
  // after a refresh, and later calls use the new one.
  if (t.topic) return bridge::bridge_get_with_session(url, seconds);
  return bridge_history_get(url, seconds, t.token);
}

// The token that goes with probes and file downloads.
Result<std::string> request_token(const SyncTarget& t) {
  if (!t.topic) return t.token;
  // For a topic, whatever bridge::load_session_checked gives for the history address; an error
  // stops the sync.
  return bridge::load_session_checked(t.history_url);
}

Result<json> parse_body(const SyncTarget& t, std::string_view body) {
  auto parsed = model::parse_json(body);
  if (parsed) return std::move(*parsed);
  return fail(t.topic ? bridge::bridge_non_json_error(parsed.error()) : history_non_json_error(parsed.error()));
}

std::optional<model::SyncPoint> point_of(const SyncTarget& t, const HistoryHeaders& h) {
  // Without a seq header no point is stored, so the next sync cannot go incremental.
  if (!h.seq) return std::nullopt;
  return model::SyncPoint{*h.seq, h.clearedAt, t.history_url};
}

FileResolver resolver_for(const SyncTarget& t, const std::string& token) {
  std::string origin = t.origin, label = label_of(t);
  // The resolver captures copies, so it does not depend on t living on.
  return [origin, token, label](const BridgeHistoryFile& f) { return fetch_history_file(origin, token, label, f); };
}

// Applies a clear made on another device; true when a history file went.
Result<bool> apply_remote_clear(const SyncTarget& t, const std::string& cleared_at) {
  // A remote clear at or after the pending marker's time means this device's clear has been
  // applied, so the marker goes.
  if (auto marker = bridge::load_pending_clear(t.key); marker && time_text_at_or_after(cleared_at, marker->at))
    remove_pending_clear(t.key);
  auto tombstone = load_clear_tombstone(t.key);
  // A tombstone at or after cleared_at means this clear was already applied; for example,
  // tombstone 10:00 against cleared-at 09:00 returns false without touching the history.
  if (tombstone && time_text_at_or_after(*tombstone, cleared_at)) return false;
  auto lock = turns::history_lock(t.key);
  std::lock_guard guard(*lock);
  // The history lock and the write permit are both held while the file is deleted and the
  // tombstone written; a refused permit returns its error.
  auto permit = TRY(bridge::chat_cache_write_allowed());
  bool removed = false;
  if (auto path = turns::history_file_path(t.key)) {
    std::error_code ec;
    // With an error_code, remove returns false both when the file is absent and on failure, so
    // removed reports only a file that actually went.
    removed = fs::remove(*path, ec);
  }
  (void)write_clear_tombstone(t.key, cleared_at);
  app_log("bridge", "история " + t.key + " очищена с другого устройства (cleared-at " + cleared_at + ")");
  return removed;
}

void store_cache_and_point(const SyncTarget& t, const std::optional<CachePair>& pair,
                           const std::optional<model::SyncPoint>& point) {
  if (pair) history_cache_put(t.key, *pair);
  if (point) save_sync_point(t.key, *point);
}

// The agent conversation: the entries merged into the local history.
Result<bool> merge_full_answer(const SyncTarget& t, const json& body, const std::optional<model::SyncPoint>& point,
                               bool cleared) {
  // The cache pair is taken from the raw body, before filtering.
  std::optional<CachePair> pair = history_total_and_last_ts(body);
  std::vector<BridgeHistoryEntry> entries = bridge_message_to_local(body);
  history_filter_cleared_and_deleted(t.key, entries, [](const BridgeHistoryEntry& e) {
    return model::HistoryEntryKey{e.role, e.text, e.rawTs};
  });
  // With nothing left to merge, the result reports only whether the clear removed a file.
  if (entries.empty()) {
    store_cache_and_point(t, pair, point);
    return cleared;
  }
  auto lock = turns::history_lock(t.key);
  std::lock_guard guard(*lock);
  auto local = TRY(turns::load_history(t.key));
  MergeOutcome merged = merge_bridge_entries(local, entries, resolver_for(t, t.token));
  if (merged.changed) {
    TRY_STATUS(turns::save_history(t.key, merged.messages));
    app_log("bridge", "история " + t.key + " сверена с мостом: " + std::to_string(local.size()) + " → " +
                          std::to_string(merged.messages.size()) + " сообщений");
  }
  // With a failed file, neither cache pair nor point is stored, so the next sync reads fully and
  // fetches again; the merged messages are saved anyway.
  if (!merged.incomplete) store_cache_and_point(t, pair, point);
  return merged.changed || cleared;
}

// The topic conversation: the local history becomes the bridge's copy.
Result<bool> replace_with_answer(const SyncTarget& t, const json& body,
                                 const std::optional<model::SyncPoint>& point) {
  std::optional<CachePair> pair = history_total_and_last_ts(body);
  std::vector<BridgeHistoryEntry> entries = bridge_message_to_local(body);
  history_filter_cleared_and_deleted(t.key, entries, [](const BridgeHistoryEntry& e) {
    return model::HistoryEntryKey{e.role, e.text, e.rawTs};
  });
  // Files are fetched before taking the lock; a token error aborts before anything changes.
  std::string token = TRY(request_token(t));
  FileResolver resolve = resolver_for(t, token);
  bool incomplete = false;
  std::vector<turns::Message> messages;
  for (const auto& e : entries) messages.push_back(message_from_entry(e, resolve, incomplete));

  auto lock = turns::history_lock(t.key);
  std::lock_guard guard(*lock);
  // A failed load counts as an empty history here.
  auto local = turns::load_history(t.key);
  std::vector<turns::Message> before = local ? std::move(*local) : std::vector<turns::Message>{};
  // The two lists are compared through their JSON form, and the file is written only when they
  // differ.
  bool differ = turns::messages_json(before) != turns::messages_json(messages);
  if (differ) TRY_STATUS(turns::save_history(t.key, messages));
  if (!incomplete) store_cache_and_point(t, pair, point);
  return differ;
}

Result<bool> incremental_merge(SyncTarget& t, const http::Response& answer, const HistoryHeaders& h,
                               const model::SyncPoint& point) {
  json body = TRY(parse_body(t, answer.body));
  std::vector<RemoteDeletion> deletions;
  bool deletions_complete = true;
  // A failed log request or parse is logged, and the merge goes on without deletions; since the
  // point is not advanced, the next sync asks again from the same seq.
  if (h.deleted) {
    auto log = [&]() -> Result<json> {
      auto read = TRY(read_history(t, deleted_log_url(t.history_url, point.seq), 30));
      return deleted_log_error(read);
    }();
    if (log) {
      deletions = deleted_log_entries(*log);
    } else {
      app_log("bridge", label_of(t) + " " + t.key + ": журнал удалений не получен: " + log.error());
      deletions_complete = false;
    }
  }
  std::string token = TRY(request_token(t));
  MergeOutcome merged = TRY(merge_history_tail(t.key, t.origin, token, body, deletions, label_of(t)));
  // incremental_sync_usable has already ensured h.seq is set.
  if (deletions_complete && !merged.incomplete) save_sync_point(t.key, {*h.seq, h.clearedAt, t.history_url});
  return merged.changed;
}

}  // namespace

Result<bool> sync_conversation(SyncTarget& t) {
  // A pending clear is sent before reading, so the answer can already reflect it.
  bridge_send_pending_clear(t.key);
  std::optional<model::SyncPoint> point = load_sync_point(t.key, t.history_url);

  std::optional<http::Response> full;
  if (point) {
    http::Response answer = TRY(read_history(t, bridge_query_after(t.history_url, point->seq), 30));
    HistoryHeaders h = parse_history_headers(answer);
    bool incremental = h.seq && h.incremental;
    // An incremental answer that is not usable (a gap, another clearedAt, a log that is too short)
    // is dropped, and a full read follows.
    if (incremental && incremental_sync_usable(*point, h)) return incremental_merge(t, answer, h, *point);
    // A bridge that ignored "after" answered with the whole history.
    if (!incremental) full = std::move(answer);
  } else if (auto cached = history_cache_get(t.key)) {
    std::string token = TRY(request_token(t));
    std::string probe_url = t.history_url + (t.history_url.find('?') != std::string::npos ? "&" : "?") + "limit=1";
    if (history_total_probe(probe_url, token) == cached) return false;
  }
  // A full read gets 90 seconds, against 30 for an incremental one.
  if (!full) full = TRY(read_history(t, t.history_url, 90));
  HistoryHeaders h = parse_history_headers(*full);

  if (t.topic) {
    std::string_view text = model::trim_unicode(full->body);
    // A blank topic answer counts as an empty array, so the local topic history is emptied.
    json body = text.empty() ? json::array() : TRY(parse_body(t, text));
    return replace_with_answer(t, body, point_of(t, h));
  }
  bool cleared = false;
  // The remote clear is applied before merging, so its tombstone already filters the entries being
  // merged.
  if (!h.clearedAt.empty()) cleared = TRY(apply_remote_clear(t, h.clearedAt));
  json body = TRY(parse_body(t, full->body));
  return merge_full_answer(t, body, point_of(t, h), cleared);
}

Result<bool> bridge_sync_history(const std::string& agent_id) {
  // The scope covers the whole sync; the inner lambda lets every outcome, error or not, be logged
  // once below.
  bridge::OperationScope scope;
  auto outcome = [&]() -> Result<bool> {
    auto agents = TRY(agents::list_agents());
    std::string base_id = turns::base_agent_id(agent_id);
    std::optional<std::string> sub = turns::after_first_slash(agent_id);
    const turns::Agent* agent = nullptr;
    for (const auto& a : agents)
      if (!agent && a.id == base_id) agent = &a;
    if (!agent) return fail("Агент '" + base_id + "' не найден");
    const auto& c = agent->connector;
    // Connectors that are not HTTP, or whose url does not end in "/send", are not synced; this
    // returns false, not an error.
    if (c.kind != "http" || !c.url || !c.url->ends_with("/send")) return false;
    auto origin = http::url_origin(*c.url);
    if (!origin) return false;

    SyncTarget t;
    t.key = agent_id;
    // The trailing "/send" (5 bytes) is replaced by "/history"; a subagent is passed
    // percent-encoded in the query.
    t.history_url = c.url->substr(0, c.url->size() - 5) + "/history";
    if (sub) t.history_url += "?subagent=" + percent_encode(*sub);
    t.origin = *origin;
    t.token = c.token.value_or("");
    // The account is checked just before the sync starts.
    TRY_STATUS(bridge::ensure_account_unchanged());
    return sync_conversation(t);
  }();
  history_sync_outcome_log(agent_id, outcome ? Status{} : Status(std::unexpected(outcome.error())));
  return outcome;
}

}  // namespace novra::conversations
