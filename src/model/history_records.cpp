/*
 * Gives the three companion records their field tables and forwards each conversion to the record
 * engine in its default style. add_deleted_entry keeps the skip list free of exact duplicates
 * while preserving insertion order.
 */
#include "model/history_records.hpp"

#include <algorithm>

#include "model/record_engine.hpp"

namespace novra::model {

// role and text must be present. ts defaults to unset on read and is left out on write when unset,
// so an entry without a timestamp round-trips without the key.
const RecordSpec<DeletedEntry>& spec_of(const DeletedEntry*) {
  static const Field<DeletedEntry> fields[] = {
      field<&DeletedEntry::role>("role", Read::required),
      field<&DeletedEntry::text>("text", Read::required),
      field<&DeletedEntry::ts>("ts", Read::defaulted, Write::skip_unset),
  };
  static const RecordSpec<DeletedEntry> plan("DeletedEntry", fields);
  return plan;
}

// topic behaves like ts above: missing reads as unset, and unset is not written. agent and at are
// required.
const RecordSpec<PendingClear>& spec_of(const PendingClear*) {
  static const Field<PendingClear> fields[] = {
      field<&PendingClear::agent>("agent", Read::required),
      field<&PendingClear::topic>("topic", Read::defaulted, Write::skip_unset),
      field<&PendingClear::at>("at", Read::required),
  };
  static const RecordSpec<PendingClear> plan("PendingClear", fields);
  return plan;
}

// clearedAt is defaulted but has no write rule, so it is always written; an older file that lacks
// it reads with an empty string.
const RecordSpec<SyncPoint>& spec_of(const SyncPoint*) {
  static const Field<SyncPoint> fields[] = {
      field<&SyncPoint::seq>("seq", Read::required),
      field<&SyncPoint::clearedAt>("clearedAt", Read::defaulted),
      field<&SyncPoint::src>("src", Read::required),
  };
  static const RecordSpec<SyncPoint> plan("SyncPoint", fields);
  return plan;
}

std::string serialize_deleted_entry(const DeletedEntry& e) { return write_text(e); }
std::string serialize_deleted_entry_list(const std::vector<DeletedEntry>& list) {
  return write_list_text(list);
}
Result<DeletedEntry> deserialize_deleted_entry(std::string_view text) {
  return read_text<DeletedEntry>(text);
}
Result<std::vector<DeletedEntry>> read_deleted_entry_list(std::string_view text) {
  return read_list_text<DeletedEntry>(text);
}
// A linear search with the defaulted operator== compares all three fields, so {"user","hi"} with
// ts unset and the same entry with a ts set are distinct and both can be stored.
bool add_deleted_entry(std::vector<DeletedEntry>& list, DeletedEntry e) {
  if (std::find(list.begin(), list.end(), e) != list.end()) return false;
  list.push_back(std::move(e));
  return true;
}

std::string serialize_pending_clear(const PendingClear& p) { return write_text(p); }
Result<PendingClear> deserialize_pending_clear(std::string_view text) {
  return read_text<PendingClear>(text);
}

std::string serialize_sync_point(const SyncPoint& s) { return write_text(s); }
Result<SyncPoint> deserialize_sync_point(std::string_view text) {
  return read_text<SyncPoint>(text);
}

}  // namespace novra::model
