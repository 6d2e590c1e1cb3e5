// The companion files beside a conversation's history, all in the compact
// style on one line:
//   history/<stem>.deleted       skip list: JSON array of DeletedEntry
//   history/<stem>.clearpending  one PendingClear
//   history/<stem>.sync          one SyncPoint
// These functions give and take the bytes; the owners decide when files are
// written (through the atomic writer) and treat a missing or unreadable
// file as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace novra::model {

template <class R>
class RecordSpec;

// A message deleted on this computer or reported deleted by the bridge,
// identified by its content.
struct DeletedEntry {
  std::string role;
  std::string text;
  std::optional<std::string> ts;  // written only when set
  bool operator==(const DeletedEntry&) const = default;
};

// A clear that the bridge has not confirmed yet.
struct PendingClear {
  std::string agent;
  std::optional<std::string> topic;  // unset: the main conversation
  std::string at;  // UTC "%Y-%m-%dT%H:%M:%S%.3fZ"
  bool operator==(const PendingClear&) const = default;
};

// How far the local history holds the bridge history of one conversation.
struct SyncPoint {
  std::uint64_t seq = 0;
  std::string clearedAt;  // always written, also when empty
  std::string src;        // the history address the position belongs to
  bool operator==(const SyncPoint&) const = default;
};

const RecordSpec<DeletedEntry>& spec_of(const DeletedEntry*);
const RecordSpec<PendingClear>& spec_of(const PendingClear*);
const RecordSpec<SyncPoint>& spec_of(const SyncPoint*);

std::string serialize_deleted_entry(const DeletedEntry& e);
// The skip-list file: "[" entries "]", compact.
std::string serialize_deleted_entry_list(const std::vector<DeletedEntry>& list);
Result<DeletedEntry> deserialize_deleted_entry(std::string_view text);
Result<std::vector<DeletedEntry>> read_deleted_entry_list(std::string_view text);
// Appends `e` unless an equal entry (all three fields; unset ts equals only
// unset ts) is already there; true when it was added.
bool add_deleted_entry(std::vector<DeletedEntry>& list, DeletedEntry e);

std::string serialize_pending_clear(const PendingClear& p);
Result<PendingClear> deserialize_pending_clear(std::string_view text);

std::string serialize_sync_point(const SyncPoint& s);
Result<SyncPoint> deserialize_sync_point(std::string_view text);

}  // namespace novra::model
