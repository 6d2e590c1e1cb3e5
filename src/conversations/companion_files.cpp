/*
 * Manages the files that sit beside a chat's history: the clear tombstone (".cleared"), the skip
 * list of deleted entries (".deleted"), and removal of the pending-clear marker and the sync
 * point. Each path is the history folder plus the key's safe file stem and an ending. Writes and
 * removals happen only while the chat-cache permit is held. Reads turn every failure into
 * "nothing".
 */
#include "conversations/companion_files.hpp"

#include "bridge/account_generation.hpp"
#include "bridge/pending_clear.hpp"
#include "conversations/sync_points.hpp"
#include "model/time_text.hpp"
#include "shell/atomic_write.hpp"
#include "turns/history.hpp"
#include "turns/text.hpp"

namespace novra::conversations {

namespace fs = std::filesystem;

namespace {

// A failure to resolve the history folder is passed on, so every caller sees the same error.
Result<fs::path> companion_path(std::string_view key, std::string_view ending) {
  return TRY(turns::history_dir()) / (turns::safe_file_stem(key) + std::string(ending));
}

// A removal under the chat-cache permit; every failure is ignored.
void guarded_remove(const Result<fs::path>& path) {
  // The permit stays held until the function returns, so it covers the removal. Without a permit
  // or a path, nothing is removed.
  auto permit = bridge::chat_cache_write_allowed();
  if (!permit || !path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

}  // namespace

Result<fs::path> history_cleared_path(std::string_view key) { return companion_path(key, ".cleared"); }
Result<fs::path> history_deleted_path(std::string_view key) { return companion_path(key, ".deleted"); }

Status write_clear_tombstone(std::string_view key, std::string_view at) {
  auto permit = TRY(bridge::chat_cache_write_allowed());
  fs::path path = TRY(history_cleared_path(key));
  // Crash-safe: a clear writes it before the history goes, so a full disk
  // must leave no empty tombstone behind.
  auto written = write_file_atomic(path, turns::trim_text(at));
  if (!written) return fail("Запись тумбстоуна очистки: " + written.error());
  return {};
}

// A missing file, a read failure, or text that is blank after trimming all count as "no
// tombstone".
std::optional<std::string> load_clear_tombstone(std::string_view key) {
  auto path = history_cleared_path(key);
  if (!path) return std::nullopt;
  auto text = turns::read_file_text(*path);
  if (!text || !*text) return std::nullopt;
  std::string at = turns::trim_text(**text);
  if (at.empty()) return std::nullopt;
  return at;
}

void remove_clear_tombstone(std::string_view key) { guarded_remove(history_cleared_path(key)); }

// Any missing, blank, unreadable or unparsable file yields an empty list. add_to_skip_list then
// builds on that empty list.
std::vector<model::DeletedEntry> load_skip_list(std::string_view key) {
  auto path = history_deleted_path(key);
  if (!path) return {};
  auto text = turns::read_file_text(*path);
  if (!text || !*text || turns::is_blank(**text)) return {};
  auto list = model::read_deleted_entry_list(**text);
  if (!list) return {};
  return std::move(*list);
}

// Read, add, write: the whole list is rewritten in place, not with the atomic write used for the
// tombstone.
Status add_to_skip_list(std::string_view key, model::DeletedEntry entry) {
  auto permit = TRY(bridge::chat_cache_write_allowed());
  fs::path path = TRY(history_deleted_path(key));
  std::vector<model::DeletedEntry> list = load_skip_list(key);
  model::add_deleted_entry(list, std::move(entry));
  auto written = write_file_in_place(path, model::serialize_deleted_entry_list(list));
  if (!written) return fail("Запись skip-листа: " + written.error());
  return {};
}

void remove_skip_list(std::string_view key) { guarded_remove(history_deleted_path(key)); }

void remove_pending_clear(std::string_view key) { guarded_remove(bridge::pending_clear_path(key)); }

void remove_sync_point(std::string_view key) { guarded_remove(sync_point_path(key)); }

// When both texts parse as RFC 3339, the instants are compared, so offsets and fractions compare
// correctly. If either text fails to parse, a plain byte-wise comparison is used, which orders
// correctly only for texts in one shared format.
bool time_text_at_or_after(std::string_view a, std::string_view b) {
  auto ta = model::parse_rfc3339_instant(a);
  auto tb = model::parse_rfc3339_instant(b);
  if (ta && tb) return *ta >= *tb;
  return a >= b;
}

}  // namespace novra::conversations
