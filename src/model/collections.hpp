// Small fixed rules that select, reduce or clean lists of records (or of
// free JSON values) for the subsystems that own them. Each keeps the order
// of what it keeps; none keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/agent.hpp"
#include "model/history_records.hpp"
#include "model/phone_records.hpp"
#include "model/result_records.hpp"
#include "model/time_text.hpp"
#include "result.hpp"

namespace novra::model {

// ---- views: one per input, in order ----
std::vector<AgentSummary> collect_agent_summaries(const std::vector<Agent>& agents);
std::vector<SupportAgentInfo> collect_support_agents(const std::vector<Agent>& agents);
std::vector<LocalUserView> collect_local_user_views(const std::vector<LocalUser>& users);
std::vector<DeviceView> collect_device_views(const std::vector<DeviceRecord>& devices);

// ---- selections and changes ----

// The push tokens of the devices that may be notified: not revoked, not
// expired (an expiry that is not an RFC 3339 time does not count as
// expired; one equal to `now` does), and with a token. Device order.
std::vector<std::string> collect_push_tokens(const std::vector<DeviceRecord>& devices, TimePoint now);

// Every object report gets "loginType": "novra"; a non-empty device id is
// added as "deviceId" unless the report has one. Other values pass as they are.
void stamp_error_reports(std::vector<nlohmann::json>& reports, std::string_view device_id);

// (file name, Base64 content) pairs as {"contentBase64", "filename"} objects.
nlohmann::json collect_upload_files(const std::vector<std::pair<std::string, std::string>>& files);

// What the history filter needs of one entry read from the bridge.
struct HistoryEntryKey {
  std::string_view role;
  std::string_view text;
  std::string_view ts;  // the bridge's timestamp as sent
};

// Which entries the clear mark or the skip list covers (true = drop):
// - the clear mark drops an entry whose timestamp is at or before the mark,
//   both read as RFC 3339 instants; an entry without a timestamp, or when
//   either text does not read as a time, is not dropped by the mark;
// - a skip-list entry with a timestamp drops the entries with the same role,
//   text and timestamp;
// - a skip-list entry without a timestamp (unset or empty) stands for one
//   deleted message: it drops only the first (oldest) entry with the same
//   role and text (one that the mark or a timed entry drops anyway counts),
//   never later ones.
std::vector<bool> cleared_or_deleted(const std::vector<HistoryEntryKey>& entries,
                                     const std::optional<std::string>& clear_mark,
                                     const std::vector<DeletedEntry>& skip_list);

// The entries that cleared_or_deleted keeps, in order. `key_of(entry)` gives
// the entry's HistoryEntryKey.
template <class T, class KeyOf>
void drop_cleared_and_deleted(std::vector<T>& entries, const std::optional<std::string>& clear_mark,
                              const std::vector<DeletedEntry>& skip_list, KeyOf key_of) {
  if (!clear_mark && skip_list.empty()) return;
  std::vector<HistoryEntryKey> keys;
  keys.reserve(entries.size());
  for (const T& e : entries) keys.push_back(key_of(e));
  std::vector<bool> drop = cleared_or_deleted(keys, clear_mark, skip_list);
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (drop[i]) continue;
    if (out != i) entries[out] = std::move(entries[i]);
    ++out;
  }
  entries.resize(out);
}

void retain_agents_except(std::vector<Agent>& agents, std::string_view id);

// Whether a URL is on the ZURA service (the service's client knows; an empty
// function knows no URL of it).
using ZuraServiceUrl = std::function<bool(std::string_view url)>;

// An agent of the ZURA service: id beginning with "zura~", or a connector URL
// on the service.
bool is_zura_agent(const Agent& agent, const ZuraServiceUrl& on_service);
void drop_zura_agents(std::vector<Agent>& agents, const ZuraServiceUrl& on_service);
void keep_zura_agents(std::vector<Agent>& agents, const ZuraServiceUrl& on_service);
// Removes the mirror entries of `owner` (and malformed "zura~" ids, and
// agents on the service without a "zura~" id); keeps other owners' entries.
void drop_owner_zura_agents(std::vector<Agent>& agents, std::string_view owner, const ZuraServiceUrl& on_service);

// Catalogue items whose "key" and "title" are non-blank strings.
std::vector<nlohmann::json> keep_complete_templates(const std::vector<nlohmann::json>& items);

// Removes hire operations from the object (key -> operation): "pending" ones
// at least 7 days old, "hired" ones at least 10 minutes old (a missing or
// unusable "at" counts as 0 for "hired" and keeps a "pending" one).
void prune_zura_hires(nlohmann::json& ops, std::int64_t now_unix);

// Removes every key whose lower-case form contains "token", "session",
// "secret" or "password"; gives the removed entries back.
std::vector<std::pair<std::string, nlohmann::json>> strip_secret_keys(nlohmann::json& object);

// ---- lookups and checks ----
bool strings_contains(const std::vector<std::string>& list, std::string_view text);
// The first agent with that id, to change in place; nullptr when none.
Agent* find_agent_in_list(std::vector<Agent>& agents, std::string_view id);
// Every byte an ASCII letter or digit, or one of " ()-.[]_"; never the empty
// text, a name of only dots and spaces, or one that starts with "-".
bool is_plain_name(std::string_view text);

}  // namespace novra::model
