/*
 * Turns the bridge's JSON history array into entries and merges them into a local list of
 * messages. bridge_message_to_local reads each element, and display_time_of gives each one a time
 * to show. matches decides whether a local message and an entry are the same one: role first, then
 * the bridge time, then a two-minute window and the trimmed text. merge_bridge_entries walks the
 * entries in order with a cursor over the local messages: it copies skipped local messages
 * through, updates matched ones and appends new ones, fetching attachment files through a resolver
 * the caller gives. merge_history_tail applies remote deletions under the history lock, merges
 * only the stored messages after the last one the tail does not cover, and saves when something
 * changed.
 */
#include "conversations/history_entries.hpp"

#include <chrono>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "conversations/companion_files.hpp"
#include "model/plain_values.hpp"
#include "model/time_text.hpp"
#include "shell/app_log.hpp"
#include "turns/bridge_download.hpp"
#include "turns/history.hpp"
#include "turns/text.hpp"

namespace novra::conversations {

using json = nlohmann::json;
using turns::Attachment;
using turns::Message;

namespace {

// True when byte i is past the end or is not a UTF-8 continuation byte (10xxxxxx), so cutting the
// text at i does not split a multi-byte character.
bool starts_char(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Only a shape check, "YYYY-MM-DD…" with at least 16 bytes; the size test comes first, so reading
// bytes 4 and 7 stays in range.
bool date_like(std::string_view ts) { return ts.size() >= 16 && ts[4] == '-' && ts[7] == '-'; }

// Minutes since 1970 of the first 16 bytes read as "%Y-%m-%d %H:%M".
std::optional<long long> minutes_of(std::string_view ts) {
  // Needs the space at byte 10 and the colon at byte 13 that display_time_of writes; a text with a
  // "T" separator gives nullopt.
  if (ts.size() < 16 || ts[10] != ' ' || ts[13] != ':') return std::nullopt;
  // Reads a fixed-width run of decimal digits; one non-digit fails the whole parse.
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (ts[i] < '0' || ts[i] > '9') return std::nullopt;
      v = v * 10 + (ts[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2);
  // The day is checked only against 1 to 31, not against the length of its month.
  if (!y || !mo || !d || !h || !mi || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59)
    return std::nullopt;
  using namespace std::chrono;
  sys_days date = year_month_day{year{*y}, month{static_cast<unsigned>(*mo)}, std::chrono::day{static_cast<unsigned>(*d)}};
  // The sys_days count is days since 1970-01-01, and each day has 1440 minutes; for example, day 1
  // at 01:30 gives 1440 + 60 + 30 = 1530.
  return date.time_since_epoch().count() * 1440LL + *h * 60LL + *mi;
}

// A user message sent with files: after trimming, the bridge text is the local text followed by a
// block starting "[Вложения от пользователя". With empty local text, any bridge text that starts
// with that block matches.
bool user_text_with_files_block(const std::string& local, const std::string& bridge) {
  if (!bridge.starts_with(local)) return false;
  std::string rest = turns::trim_text(std::string_view(bridge).substr(local.size()));
  return rest.starts_with("[Вложения от пользователя");
}

// For a user message without text, the bridge text names its files: "Файл: " with one attachment's
// name, or, with two or more attachments, "Файлы: " with all names joined by ", " in attachment
// order.
bool file_names_text(const Message& m, const std::string& bridge) {
  for (const Attachment& a : m.attachments)
    if (bridge == "Файл: " + a.name) return true;
  if (m.attachments.size() < 2) return false;
  std::string all = "Файлы: ";
  for (std::size_t i = 0; i < m.attachments.size(); ++i) all += (i ? ", " : "") + m.attachments[i].name;
  return bridge == all;
}

bool matches(const Message& m, const BridgeHistoryEntry& e) {
  if (m.role != e.role) return false;
  // When both sides carry a bridge time, that time alone decides; equal text with different times
  // is no match.
  if (m.serverTs && !m.serverTs->empty() && !e.rawTs.empty()) return *m.serverTs == e.rawTs;
  if (date_like(m.ts) && date_like(e.ts)) {
    auto a = minutes_of(m.ts), b = minutes_of(e.ts);
    // More than two minutes apart rejects; 1530 against 1533 fails here, while 1530 against 1532
    // goes on to compare the text.
    if (a && b && (*a - *b > 2 || *b - *a > 2)) return false;
  }
  std::string local = turns::trim_text(m.text), bridge = turns::trim_text(e.text);
  if (local == bridge) return true;
  // Only user messages get the two looser attachment forms below.
  if (m.role != "user") return false;
  if (user_text_with_files_block(local, bridge)) return true;
  return local.empty() && file_names_text(m, bridge);
}

// Adds the entry's files that the message lacks. A file whose name is already attached is skipped
// without calling resolve. Failed marks incomplete, Skipped adds nothing, and Attached is added
// unless an attachment already has that path. changed is set only when a file was added.
void add_files(Message& m, const BridgeHistoryEntry& e, const FileResolver& resolve, bool& changed,
               bool& incomplete) {
  for (const BridgeHistoryFile& f : e.files) {
    bool named = false;
    for (const Attachment& a : m.attachments) named = named || a.name == f.name;
    if (named) continue;
    FetchedFile got = resolve(f);
    if (got.kind == FetchedFile::Kind::Failed) incomplete = true;
    if (got.kind != FetchedFile::Kind::Attached) continue;
    bool same_path = false;
    for (const Attachment& a : m.attachments) same_path = same_path || a.path == got.attachment.path;
    if (same_path) continue;
    m.attachments.push_back(std::move(got.attachment));
    changed = true;
  }
}

// Fills only what the local message lacks: its bridge time (trimmed, blank ignored), a kind of
// "error" or "notice", and a date-like display time. Values already present are never overwritten.
void update_from(Message& m, const BridgeHistoryEntry& e, const FileResolver& resolve, bool& changed,
                 bool& incomplete) {
  if (!m.serverTs && !e.rawTs.empty()) {
    std::string stamp = turns::trim_text(e.rawTs);
    if (!stamp.empty()) {
      m.serverTs = stamp;
      changed = true;
    }
  }
  if (!m.kind) {
    if (auto kind = notice_kind(e.kind)) {
      m.kind = kind;
      changed = true;
    }
  }
  if (!date_like(m.ts) && date_like(e.ts)) {
    m.ts = e.ts;
    changed = true;
  }
  add_files(m, e, resolve, changed, incomplete);
}

}  // namespace

// An RFC 3339 time is shown in this computer's local time zone. Otherwise a text of at least 16
// bytes, cut only at character starts, becomes bytes 0–9, a space and bytes 11–15, so
// "YYYY-MM-DDThh:mm:ss" reads "YYYY-MM-DD hh:mm". Anything else is returned unchanged.
std::string display_time_of(std::string_view raw) {
  if (auto at = model::parse_rfc3339(raw)) {
    std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(*at));
    std::tm tm{};
    if (localtime_r(&t, &tm)) {
      char buf[32];
      // strftime returns 0 when the result does not fit; the code then falls through to the text
      // cut.
      if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm)) return buf;
    }
  }
  if (raw.size() >= 16 && starts_char(raw, 10) && starts_char(raw, 11) && starts_char(raw, 16))
    return std::string(raw.substr(0, 10)) + " " + std::string(raw.substr(11, 5));
  return std::string(raw);
}

std::vector<BridgeHistoryEntry> bridge_message_to_local(const json& answer) {
  std::vector<BridgeHistoryEntry> out;
  if (!answer.is_array()) return out;
  for (const json& el : answer) {
    if (!el.is_object()) continue;
    std::string role = model::text_member(el, "role");
    if (role.empty()) continue;
    BridgeHistoryEntry e;
    // "assistant" becomes "agent"; any other non-empty role becomes "user".
    e.role = role == "assistant" ? "agent" : "user";
    e.text = model::text_member(el, "text");
    e.rawTs = model::text_member(el, "ts");
    // Without a bridge time the display time stays empty, so date_like fails for it in matches and
    // update_from.
    if (!e.rawTs.empty()) e.ts = display_time_of(e.rawTs);
    if (auto files = el.find("attachmentFiles"); files != el.end() && files->is_array()) {
      for (const json& f : *files) {
        if (!f.is_object()) continue;
        BridgeHistoryFile file;
        file.url = model::text_member(f, "url");
        file.name = model::text_member(f, "name");
        // A file without both url and name cannot be downloaded or shown, so it is dropped.
        if (file.url.empty() || file.name.empty()) continue;
        file.id = model::text_member(f, "id");
        if (file.id.empty()) {
          // A url ending in "/" names its file by the piece before it.
          std::string_view u = file.url;
          while (!u.empty() && u.back() == '/') u.remove_suffix(1);
          // With no slash the whole trimmed url is the id; a url made only of slashes leaves
          // nothing, which falls back to "f".
          auto slash = u.rfind('/');
          file.id = std::string(slash == std::string_view::npos ? u : u.substr(slash + 1));
          if (file.id.empty()) file.id = "f";
        }
        if (auto mime = f.find("mime"); mime != f.end() && mime->is_string()) file.mime = mime->get<std::string>();
        e.files.push_back(std::move(file));
      }
    }
    e.kind = model::text_member(el, "kind");
    // kind is read first, but an entry with blank text and no usable files is dropped whatever its
    // kind.
    if (turns::is_blank(e.text) && e.files.empty()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> notice_kind(std::string_view kind) {
  std::string k = turns::trim_text(kind);
  if (k == "error" || k == "notice") return k;
  return std::nullopt;
}

FetchedFile fetch_history_file(const std::string& origin, const std::string& token, std::string_view label,
                               const BridgeHistoryFile& file) {
  auto got = turns::bridge_download_file(origin, token, file.id, file.name, file.url, file.mime);
  if (auto* a = std::get_if<Attachment>(&got)) return {FetchedFile::Kind::Attached, std::move(*a)};
  const auto& skipped = std::get<turns::BridgeDownloadSkipped>(got);
  if (skipped.message)
    app_log("bridge", std::string(label) + ": файл " + file.name + " пропущен: " + *skipped.message);
  // remembered marks a final skip that is not retried; anything else is Failed, which callers
  // count as incomplete so that the sync fetches again.
  return {skipped.remembered ? FetchedFile::Kind::Skipped : FetchedFile::Kind::Failed, {}};
}

// Every file is resolved, and only Attached ones are kept; a Failed file sets incomplete but the
// message is still made. serverTs is set only for a nonblank trimmed bridge time.
Message message_from_entry(const BridgeHistoryEntry& entry, const FileResolver& resolve, bool& incomplete) {
  Message m;
  m.role = entry.role;
  m.text = entry.text;
  m.ts = entry.ts;
  for (const BridgeHistoryFile& f : entry.files) {
    FetchedFile got = resolve(f);
    if (got.kind == FetchedFile::Kind::Failed) incomplete = true;
    if (got.kind == FetchedFile::Kind::Attached) m.attachments.push_back(std::move(got.attachment));
  }
  std::string stamp = turns::trim_text(entry.rawTs);
  if (!stamp.empty()) m.serverTs = stamp;
  m.kind = notice_kind(entry.kind);
  return m;
}

MergeOutcome merge_bridge_entries(const std::vector<Message>& local, const std::vector<BridgeHistoryEntry>& entries,
                                  const FileResolver& resolve) {
  MergeOutcome out;
  // used marks local messages already paired with an entry. position maps a local index to its
  // index in out.messages. t is the cursor: every local message before t has been emitted.
  std::vector<bool> used(local.size(), false);
  std::vector<std::optional<std::size_t>> position(local.size());
  std::size_t t = 0;
  // Emits local[t..end) unchanged and records where each one landed.
  auto copy_through = [&](std::size_t end) {
    for (; t < end; ++t) {
      position[t] = out.messages.size();
      out.messages.push_back(local[t]);
    }
  };
  // Example: local [A, B, C] and entries [x matching C, y new]. x finds C at 2, so A and B are
  // emitted, then the updated C, and t becomes 3. y finds nothing ahead or earlier and is appended
  // after C, giving [A, B, C', y].
  for (const BridgeHistoryEntry& e : entries) {
    std::optional<std::size_t> found;
    // The search runs forward from t only, so matched messages keep their order and no entry can
    // pair with a message already passed.
    for (std::size_t j = t; j < local.size() && !found; ++j)
      if (matches(local[j], e)) found = j;
    if (found) {
      copy_through(*found);
      // A copy is updated; the caller's list stays untouched.
      Message m = local[*found];
      used[*found] = true;
      update_from(m, e, resolve, out.changed, out.incomplete);
      position[*found] = out.messages.size();
      out.messages.push_back(std::move(m));
      t = *found + 1;
      continue;
    }
    // An entry that this computer already holds further up, known by its
    // bridge time (the bridge may order a turn's messages differently).
    std::optional<std::size_t> earlier;
    // Falls back to matching by bridge time among earlier unpaired messages of the same role; text
    // and window are not checked here.
    for (std::size_t j = 0; j < t && !earlier; ++j)
      if (!used[j] && local[j].role == e.role && local[j].serverTs && !local[j].serverTs->empty() &&
          !e.rawTs.empty() && *local[j].serverTs == e.rawTs)
        earlier = j;
    if (earlier) {
      used[*earlier] = true;
      // Only files are added, to the copy already in the output; used stops a second entry from
      // pairing with the same message.
      if (position[*earlier]) add_files(out.messages[*position[*earlier]], e, resolve, out.changed, out.incomplete);
      continue;
    }
    // A new message goes at the current end of the output: after the last matched message and
    // before the local messages not yet emitted. changed is set even when its files failed.
    out.messages.push_back(message_from_entry(e, resolve, out.incomplete));
    out.changed = true;
  }
  // Local messages after the last match stay at the end, in their order.
  copy_through(local.size());
  return out;
}

Result<MergeOutcome> merge_history_tail(const std::string& key, const std::string& origin, const std::string& token,
                                        const json& tail, const std::vector<RemoteDeletion>& deletions,
                                        std::string_view label) {
  std::vector<BridgeHistoryEntry> entries = bridge_message_to_local(tail);
  // Cleared and skip-listed entries are removed before taking the lock, so they can never be
  // merged back in.
  history_filter_cleared_and_deleted(key, entries, [](const BridgeHistoryEntry& e) {
    return model::HistoryEntryKey{e.role, e.text, e.rawTs};
  });
  // Nothing to merge and nothing deleted: the history is not read, and the outcome reports no
  // change.
  if (entries.empty() && deletions.empty()) return MergeOutcome{};

  // The lock is held from load to save, so another writer of this history cannot interleave.
  auto lock = turns::history_lock(key);
  std::lock_guard guard(*lock);
  std::vector<Message> history = TRY(turns::load_history(key));
  std::size_t old_count = history.size();

  std::vector<Message> removed;
  for (const RemoteDeletion& d : deletions) {
    // Each deletion removes at most one message: the last one with that role and bridge time.
    // Messages without a bridge time are never removed here.
    for (std::size_t i = history.size(); i-- > 0;) {
      if (history[i].role == d.role && history[i].serverTs && *history[i].serverTs == d.ts) {
        removed.push_back(std::move(history[i]));
        history.erase(history.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  // Removed messages go to the skip list so later full reads filter them out. An error returns
  // before the history is saved.
  for (const Message& m : removed) TRY_STATUS(add_to_skip_list(key, {m.role, m.text, m.serverTs}));

  std::vector<std::string> tail_times;
  for (const auto& e : entries)
    if (!e.rawTs.empty()) tail_times.push_back(e.rawTs);
  std::size_t anchor = 0;
  // The anchor is just past the last message whose bridge time the tail lacks; only the messages
  // after it are merged. Example: stored times [a, b, c, none] with tail times [c, d] give anchor
  // 2, so [c, none] is merged with the tail. If every timed message is in the tail, the anchor is
  // 0.
  for (std::size_t i = history.size(); i-- > 0;) {
    const auto& stamp = history[i].serverTs;
    if (stamp && !stamp->empty() && std::find(tail_times.begin(), tail_times.end(), *stamp) == tail_times.end()) {
      anchor = i + 1;
      break;
    }
  }
  std::vector<Message> newer(history.begin() + static_cast<std::ptrdiff_t>(anchor), history.end());
  std::string origin_copy = origin, token_copy = token, label_copy(label);
  MergeOutcome merged = merge_bridge_entries(newer, entries, [&](const BridgeHistoryFile& f) {
    return fetch_history_file(origin_copy, token_copy, label_copy, f);
  });

  MergeOutcome out;
  out.incomplete = merged.incomplete;
  // No write when the merge changed nothing and no deletion applied; incomplete is still reported.
  if (!merged.changed && removed.empty()) return out;
  // The kept prefix followed by the merged list becomes the new history.
  history.resize(anchor);
  for (auto& m : merged.messages) history.push_back(std::move(m));
  TRY_STATUS(turns::save_history(key, history));
  app_log("bridge", std::string(label) + " " + key + " дослана хвостом: " + std::to_string(old_count) + " → " +
                        std::to_string(history.size()) + " сообщений (удалено с других устройств: " +
                        std::to_string(removed.size()) + ")");
  out.changed = true;
  return out;
}

}  // namespace novra::conversations
