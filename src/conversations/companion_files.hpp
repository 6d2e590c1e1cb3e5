// The companion files beside a conversation's history file, named like it
// with another ending: the clear tombstone (".cleared"), the skip list
// (".deleted"), the pending-clear marker (".clearpending", read through
// bridge/pending_clear) and the sync point (".sync", written by sync_points).
//
// What callers can rely on:
// - readers never fail: a missing or damaged file reads as absent or empty;
// - every write and removal holds the chat-cache write permit for its whole
//   duration, so a late write of an operation whose account changed leaves
//   the file as it was (writers answer the guard's text, removers stay
//   silent);
// - the tombstone (and the marker, written by the clear) go through the
//   crash-safe writer: a failed write leaves the previous file as it was;
//   the skip list is written whole with a plain write, and an interrupted
//   write reads as empty afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/history_records.hpp"
#include "result.hpp"

namespace novra::conversations {

Result<std::filesystem::path> history_cleared_path(std::string_view key);
Result<std::filesystem::path> history_deleted_path(std::string_view key);

// The tombstone holds one time, trimmed. "Запись тумбстоуна очистки: {}".
Status write_clear_tombstone(std::string_view key, std::string_view at);
std::optional<std::string> load_clear_tombstone(std::string_view key);
void remove_clear_tombstone(std::string_view key);

// The skip list in the order entries were added.
std::vector<model::DeletedEntry> load_skip_list(std::string_view key);
// Appends unless an equal entry (an unset ts equals only an unset ts) is
// there; the file is rewritten either way. "Сериализация skip-листа: {}",
// "Запись skip-листа: {}", the guard's text.
Status add_to_skip_list(std::string_view key, model::DeletedEntry entry);
// Plain removal of the whole skip list (a clear the bridge confirmed).
void remove_skip_list(std::string_view key);

void remove_pending_clear(std::string_view key);
void remove_sync_point(std::string_view key);

// Whether time text `a` is at or after `b`. Times of the bridge and of this
// computer are written by different writers ("Z" or "+00:00", fractions of
// any length), so two texts that both read as RFC 3339 instants are compared
// as instants; otherwise byte by byte (a proper prefix is smaller).
bool time_text_at_or_after(std::string_view a, std::string_view b);

// Drops the entries that the conversation's tombstone or skip list covers,
// keeping the order of the rest. `key_of(entry)` gives the entry's
// model::HistoryEntryKey (role, text, the bridge's raw ts).
template <class T, class KeyOf>
void history_filter_cleared_and_deleted(std::string_view key, std::vector<T>& entries, KeyOf key_of);

}  // namespace novra::conversations

#include "model/collections.hpp"

namespace novra::conversations {

template <class T, class KeyOf>
void history_filter_cleared_and_deleted(std::string_view key, std::vector<T>& entries, KeyOf key_of) {
  model::drop_cleared_and_deleted(entries, load_clear_tombstone(key), load_skip_list(key), key_of);
}

}  // namespace novra::conversations
