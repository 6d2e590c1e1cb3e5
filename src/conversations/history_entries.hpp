// The bridge's history answer read as entries, their attachment files
// brought into the file store, and the merge of entries into a local list of
// messages: messages already present are recognised (also when this computer
// stored them before the bridge gave them a time), new ones go in after the
// last matched message before them, local-only messages stay, and messages
// deleted on other devices go (remembered in the skip list).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "conversations/history_reads.hpp"
#include "turns/records.hpp"

namespace novra::conversations {

struct BridgeHistoryFile {
  std::string id;
  std::string name;
  std::string url;  // relative to the bridge origin
  std::optional<std::string> mime;
};

struct BridgeHistoryEntry {
  std::string role;   // "agent" or "user"
  std::string text;
  std::string ts;     // display time
  std::string rawTs;  // the bridge's time as sent
  std::vector<BridgeHistoryFile> files;
  std::string kind;
};

// Entries of an answer in order; an answer that is not an array has none.
// Elements without a role, and empty ones (blank text, no files), are left out.
std::vector<BridgeHistoryEntry> bridge_message_to_local(const nlohmann::json& answer);

// The shown time of a bridge time: local "%Y-%m-%d %H:%M" of an RFC 3339
// time, else the first 16 bytes as "date time" of a longer text, else the
// text unchanged.
std::string display_time_of(std::string_view raw_ts);

// "error" or "notice" (trimmed), else nullopt.
std::optional<std::string> notice_kind(std::string_view kind);

struct FetchedFile {
  enum class Kind { Attached, Failed, Skipped } kind = Kind::Skipped;
  turns::Attachment attachment;  // with Attached
};
using FileResolver = std::function<FetchedFile(const BridgeHistoryFile&)>;

// One attachment file into the file store. Final failures are skipped (and
// logged once), temporary ones fail, so the sync tries again later.
FetchedFile fetch_history_file(const std::string& origin, const std::string& token, std::string_view label,
                               const BridgeHistoryFile& file);

struct MergeOutcome {
  std::vector<turns::Message> messages;
  bool changed = false;
  bool incomplete = false;  // an attachment file failed
};

// The message made from an entry (its files fetched, kept when attached).
turns::Message message_from_entry(const BridgeHistoryEntry& entry, const FileResolver& resolve, bool& incomplete);

// Merges entries into the local messages (which it does not change).
MergeOutcome merge_bridge_entries(const std::vector<turns::Message>& local,
                                  const std::vector<BridgeHistoryEntry>& entries, const FileResolver& resolve);

// Merges the tail of an incremental read into the history of `key`, applying
// the bridge's deletions, under the history lock; writes only when
// something changed. The outcome carries no list.
Result<MergeOutcome> merge_history_tail(const std::string& key, const std::string& origin, const std::string& token,
                                        const nlohmann::json& tail, const std::vector<RemoteDeletion>& deletions,
                                        std::string_view label);

}  // namespace novra::conversations
