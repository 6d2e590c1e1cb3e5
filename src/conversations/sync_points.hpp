// Three small stores that keep history synchronisation cheap and the log
// quiet:
// - the sync point history/<key>.sync: the bridge's sequence number up to
//   which the local history is complete, for the history address it was
//   read from;
// - the history cache: per data folder and conversation, the number of
//   entries and the newest entry's time of the last full read, so that a
//   probe of one entry can show that nothing changed (memory only);
// - the outcome table: a failing sync is logged once per 300 s for the same
//   text, and its recovery once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "model/history_records.hpp"
#include "result.hpp"

namespace novra::conversations {

Result<std::filesystem::path> sync_point_path(std::string_view key);

// The point, only when the history file exists and the point was made for
// this very history address; nothing is logged.
std::optional<model::SyncPoint> load_sync_point(std::string_view key, std::string_view history_url);

// Written whole under the chat-cache permit (refused: dropped silently);
// other failures are logged under "bridge", never returned.
void save_sync_point(std::string_view key, const model::SyncPoint& point);

// (number of entries, ts of the newest entry).
using CachePair = std::pair<std::uint64_t, std::string>;
std::optional<CachePair> history_cache_get(std::string_view key);
// Dropped when the chat-cache permit is refused.
void history_cache_put(std::string_view key, const CachePair& pair);
// Forgets every pair of one data folder (an account change or sign-out).
void forget_history_cache(const std::string& data_dir_text);

// The pair of a full answer: only when it is an array.
std::optional<CachePair> history_total_and_last_ts(const nlohmann::json& answer);

// Records one sync outcome of `key` (see above).
void history_sync_outcome_log(std::string_view key, const Status& outcome);
void history_sync_outcome_log(std::string_view key, const Status& outcome,
                              std::chrono::steady_clock::time_point now);

}  // namespace novra::conversations
