// History synchronisation of one bridge conversation into its local history
// file: incremental after the stored sync point when the bridge can, else a
// full read (skipped when a one-entry probe shows nothing changed). Both
// honour the bridge's deletions, clears made on other devices, the local
// skip list and tombstone, a pending clear of this computer, and the
// account snapshot: a sync begun for one account never writes into the chat
// files after a sign-in to another.
#pragma once

#include <optional>
#include <string>

#include "result.hpp"

namespace novra::conversations {

// The main conversation of a bridge agent ("agent/sub" names a sub-agent).
// true when the local history file changed; false, and nothing done, for an
// agent that is not a bridge agent.
Result<bool> bridge_sync_history(const std::string& agent_id);

// One topic of a bridge agent; the local history becomes a copy of the
// bridge's.
Result<bool> bridge_sync_topic_history(const std::string& agent_id, const std::string& topic_id);

// What differs between the two: how a conversation is read and named.
struct SyncTarget {
  std::string key;
  std::string history_url;
  std::string origin;  // resolves the entries' file addresses
  std::string token;   // agent conversation: the connector token (replaced on refresh)
  bool topic = false;
};

// The sync itself, from the pending-clear delivery on (the account snapshot
// and the bridge check come first, in the commands).
Result<bool> sync_conversation(SyncTarget& target);

}  // namespace novra::conversations
