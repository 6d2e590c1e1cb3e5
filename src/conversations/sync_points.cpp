/*
 * Keeps the sync point files, the in-memory history cache and the failure table, the latter two as
 * process-wide statics each behind its own mutex. Cache keys join the current data folder and the
 * conversation key with a newline, so forget_history_cache can drop one folder's pairs by prefix.
 * Point and cache writes first ask for the chat-cache permit and are dropped when it is refused.
 */
#include "conversations/sync_points.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "turns/history.hpp"

namespace novra::conversations {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct HistoryCache {
  std::mutex mu;
  std::map<std::string, CachePair> pairs;
};
HistoryCache& history_cache() {
  static HistoryCache cache;
  return cache;
}

// E.g. folder "/d" and key "a" give "/d\na"; data_path() is read at each call.
std::string cache_key(std::string_view key) { return data_path() + "\n" + std::string(key); }

struct FailureTable {
  std::mutex mu;
  // std::less<> lets find take the string_view key without building a string.
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>, std::less<>> last;
};
FailureTable& failure_table() {
  static FailureTable table;
  return table;
}

}  // namespace

Result<fs::path> sync_point_path(std::string_view key) {
  return TRY(turns::history_dir()) / (turns::safe_file_stem(key) + ".sync");
}

std::optional<model::SyncPoint> load_sync_point(std::string_view key, std::string_view history_url) {
  // A point outlives a deleted history only as a stale file: without the
  // messages it covers it must not be used.
  auto history = turns::history_file_path(key);
  std::error_code ec;
  // A file-system error counts as a missing history.
  if (!history || !fs::exists(*history, ec)) return std::nullopt;
  auto path = sync_point_path(key);
  if (!path) return std::nullopt;
  auto text = turns::read_file_text(*path);
  // An unreadable or empty point file gives no point.
  if (!text || !*text) return std::nullopt;
  auto point = model::deserialize_sync_point(**text);
  if (!point || point->src != history_url) return std::nullopt;
  return *point;
}

void save_sync_point(std::string_view key, const model::SyncPoint& point) {
  auto permit = bridge::chat_cache_write_allowed();
  if (!permit) return;
  auto path = sync_point_path(key);
  // A path failure is folded into the same Status so it is logged the same way.
  Status written = path ? write_file_in_place(*path, model::serialize_sync_point(point)) : Status(fail(path.error()));
  if (!written)
    app_log("bridge", "история " + std::string(key) + ": точка сверки не записана: " + written.error());
}

std::optional<CachePair> history_cache_get(std::string_view key) {
  auto& cache = history_cache();
  std::lock_guard guard(cache.mu);
  auto it = cache.pairs.find(cache_key(key));
  if (it == cache.pairs.end()) return std::nullopt;
  return it->second;
}

void history_cache_put(std::string_view key, const CachePair& pair) {
  auto permit = bridge::chat_cache_write_allowed();
  if (!permit) return;
  auto& cache = history_cache();
  std::lock_guard guard(cache.mu);
  cache.pairs[cache_key(key)] = pair;
}

void forget_history_cache(const std::string& data_dir_text) {
  std::string prefix = data_dir_text + "\n";
  auto& cache = history_cache();
  std::lock_guard guard(cache.mu);
  // Matching the folder plus the newline keeps "/d" from also clearing the pairs of "/d2".
  std::erase_if(cache.pairs, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

std::optional<CachePair> history_total_and_last_ts(const json& answer) {
  if (!answer.is_array()) return std::nullopt;
  std::string newest;
  // An empty array, or a last element without a string "ts", leaves the time empty; the count is
  // the array size either way.
  if (!answer.empty() && answer.back().is_object()) {
    auto it = answer.back().find("ts");
    if (it != answer.back().end() && it->is_string()) newest = it->get<std::string>();
  }
  return CachePair{answer.size(), newest};
}

void history_sync_outcome_log(std::string_view key, const Status& outcome) {
  history_sync_outcome_log(key, outcome, std::chrono::steady_clock::now());
}

void history_sync_outcome_log(std::string_view key, const Status& outcome,
                              std::chrono::steady_clock::time_point now) {
  auto& table = failure_table();
  std::lock_guard guard(table.mu);
  auto it = table.last.find(key);
  // A success logs only when a failure is on record, then clears it, so a recovery is logged once.
  if (outcome) {
    if (it == table.last.end()) return;
    table.last.erase(it);
    app_log("bridge", "сверка истории " + std::string(key) + " снова проходит");
    return;
  }
  const std::string& text = outcome.error();
  // The stored time changes only when a line is logged. E.g. logged at t=0; the same text at
  // t=299.9 truncates to 299 s and is silent; at t=300 it is logged and the time reset. A
  // different text is logged at once.
  if (it != table.last.end() && it->second.first == text &&
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second.second).count() <= 299)
    return;
  app_log("bridge", "сверка истории " + std::string(key) + " не прошла: " + text);
  table.last[std::string(key)] = {text, now};
}

}  // namespace novra::conversations
