#include "turns/history.hpp"

#include <atomic>
#include <list>
#include <map>

#include "bridge/account_generation.hpp"
#include "model/file_stems.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/file_identity.hpp"
#include "shell/helpers.hpp"
#include "turns/record_json.hpp"
#include "turns/text.hpp"

namespace novra::turns {
namespace fs = std::filesystem;

namespace {

// What this process knows of one history file: its messages as last read or
// written here, and the identity of the file they stand for.
struct KnownHistory {
  fs::path path;
  std::optional<FileIdentity> identity;  // none: not to be kept
  std::vector<Message> messages;
  // Set when the file holds exactly the indented text of `messages` as this
  // process wrote it: where each message's entry begins in that text, so a
  // change at the end rewrites only the end.
  std::optional<std::vector<std::size_t>> starts;
  std::size_t cost = 0;  // roughly the memory held, for the budget
};

// One history's lock and what is known of its file. `known` and the LRU
// place are guarded by the cache's mutex; the content of *known by `lock`.
struct Slot {
  std::recursive_mutex lock;
  std::shared_ptr<KnownHistory> known;
  std::list<Slot*>::iterator place;
  bool listed = false;
};

// A history in memory takes a little more than its file: one history of
// 100,000 messages (87 MB of file, about 110 MB here) and many short ones.
constexpr std::size_t kBudget = 192u << 20;

// Up to this size of file, the compact text get_history answers is made
// while the file is read (a 10,000-message chat opens in two thirds of the
// time).
constexpr std::size_t kCompactWhileReading = 16u << 20;

std::atomic<std::size_t> g_budget{kBudget};
#ifdef NOVRA_TEST_HOOKS
std::atomic<std::size_t> g_parsed{0};
#endif

struct Cache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots;  // by stem, never removed
  std::list<Slot*> recent;                                           // slots with `known`, newest first
  std::size_t cost = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::shared_ptr<Slot> slot_of(std::string_view key) {
  std::string stem = model::file_stem_for_key(key);
  Cache& c = cache();
  std::lock_guard guard(c.mu);
  auto& slot = c.slots[stem];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

void unlist_locked(Cache& c, Slot& slot) {
  if (slot.known) c.cost -= slot.known->cost;
  slot.known.reset();
  if (slot.listed) c.recent.erase(slot.place);
  slot.listed = false;
}

// Keeps `known` as what the slot's file holds, newest first; older histories
// go while the budget is exceeded (never the one just kept).
void keep(Slot& slot, std::shared_ptr<KnownHistory> known) {
  known->cost = static_cast<std::size_t>(known->identity->size) + known->messages.capacity() * sizeof(Message);
  Cache& c = cache();
  std::lock_guard guard(c.mu);
  unlist_locked(c, slot);
  slot.known = std::move(known);
  c.cost += slot.known->cost;
  c.recent.push_front(&slot);
  slot.place = c.recent.begin();
  slot.listed = true;
  while (c.cost > g_budget.load() && c.recent.size() > 1) unlist_locked(c, *c.recent.back());
}

void forget(Slot& slot) {
  Cache& c = cache();
  std::lock_guard guard(c.mu);
  unlist_locked(c, slot);
}

std::shared_ptr<KnownHistory> kept(Slot& slot) {
  Cache& c = cache();
  std::lock_guard guard(c.mu);
  if (slot.known && slot.listed && slot.place != c.recent.begin()) {
    c.recent.erase(slot.place);
    c.recent.push_front(&slot);
    slot.place = c.recent.begin();
  }
  return slot.known;
}

// The messages of a history file's text. The reader takes nothing but
// UTF-8, so the text is checked for it only when the reading fails (a whole
// check first would read 87 MB once more), to name the right fault.
Result<std::vector<Message>> parse_history(std::string_view text, std::vector<std::string>* compact) {
#ifdef NOVRA_TEST_HOOKS
  ++g_parsed;
#endif
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::vector<Message>{};
  auto messages = read_messages_text(text, compact);
  if (messages) return messages;
  if (!is_valid_utf8(text)) return fail("Чтение истории: stream did not contain valid UTF-8");
  return fail("Разбор истории: " + messages.error());
}

// The history of `path` under the slot's lock: the kept one while the file
// is unchanged, else read anew (and kept when the file is settled). With
// `compact`, a history read anew also gives its compact text there.
Result<std::shared_ptr<KnownHistory>> known_history(Slot& slot, const fs::path& path,
                                                    std::vector<std::string>* compact = nullptr) {
  std::optional<FileIdentity> identity = file_identity(path);
  auto known = kept(slot);
  if (known && known->path == path && identity && known->identity == identity) return known;
  forget(slot);
  bool settled = identity && file_settled(*identity);
  auto bytes = read_state_file(path);
  if (!bytes) return fail("Чтение истории: " + bytes.error());
  auto fresh = std::make_shared<KnownHistory>();
  fresh->path = path;
  if (*bytes) {
    // The compact text is made while reading only where the file is small:
    // made after the file's text has gone, a big history never holds three
    // times its size.
    bool while_reading = (*bytes)->size() < kCompactWhileReading;
    fresh->messages = TRY(parse_history(**bytes, while_reading ? compact : nullptr));
    bytes->reset();
  }
  if (settled) {
    fresh->identity = identity;
    keep(slot, fresh);
  }
  return fresh;
}

// Whether the file holds the text this process wrote for the messages, so
// that the entries before `from` can be taken from it as they are.
bool continues_written(const KnownHistory& known, std::size_t from) {
  // starts: one per message written, and the closing "\n]" last.
  return known.starts && known.identity && from > 0 && from + 1 <= known.starts->size();
}

// The file's text before the entry of message `from` (see
// continues_written), with `spare` bytes of room after it; nothing when the
// file is not as it was written after all.
std::optional<std::string> written_prefix(const KnownHistory& known, std::size_t from, std::size_t spare) {
  std::size_t cut = (*known.starts)[from];
  bool at_end = from + 1 == known.starts->size();
  auto old = read_state_file(known.path, spare);
  if (!old || !*old) return std::nullopt;
  std::string& text = **old;
  if (static_cast<long long>(text.size()) != known.identity->size || cut >= text.size() ||
      text[cut] != (at_end ? '\n' : ','))
    return std::nullopt;
  text.resize(cut);
  return std::move(text);
}

// Writes the history's file from its messages, of which those before `from`
// are unchanged since the file was read or written. When this process wrote
// the file, the text up to the first changed entry is taken from the file as
// it is (an 87 MB history is written out in a third of the time) and only
// the rest is written anew; the result is the same text either way.
Status store(Slot& slot, KnownHistory& known, std::size_t from) {
  auto permit = TRY(bridge::chat_cache_write_allowed());
  const std::vector<Message>& messages = known.messages;
  std::vector<std::size_t> starts;
  std::string text;
  if (continues_written(known, from)) {
    std::vector<std::size_t> tail_starts;
    std::string tail =
        from < messages.size() ? model::serialize_message_list_pretty(messages, from, messages.size(), tail_starts)
                               : "";
    if (auto prefix = written_prefix(known, from, tail.size() + 2)) {
      text = std::move(*prefix);
      starts.assign(known.starts->begin(), known.starts->begin() + static_cast<std::ptrdiff_t>(from));
      if (tail.empty()) {
        text += "\n]";
      } else {
        // The tail is an array of its own: its "[" becomes the comma after
        // the entries kept.
        std::size_t base = text.size();
        text += ',';
        text.append(tail, 1);
        for (std::size_t at : tail_starts) starts.push_back(base + at - 1);
      }
    }
  }
  if (text.empty()) text = write_messages_file(messages, starts);
  if (!messages.empty()) starts.push_back(text.size() - 2);
  auto written = write_file_atomic(known.path, text);
  if (!written) {
    forget(slot);
    return written;
  }
  restrict_file_acl(known.path);
  known.identity = file_identity(known.path);
  known.starts = std::move(starts);
  return {};
}

}  // namespace

std::string safe_file_stem(std::string_view key) { return model::file_stem_for_key(key); }

std::string history_key(std::string_view agent_id, const std::optional<std::string>& topic) {
  if (!topic || topic->empty()) return std::string(agent_id);
  return std::string(agent_id) + "@" + *topic;
}

std::string base_agent_id(std::string_view agent_id) {
  auto slash = agent_id.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == agent_id.size())
    return std::string(agent_id);
  return std::string(agent_id.substr(0, slash));
}

Result<fs::path> history_dir() {
  fs::path dir = TRY(data_dir()) / "history";
  return ensure_dir(dir, "history/");
}

Result<fs::path> history_file_path(std::string_view key) {
  return TRY(history_dir()) / (safe_file_stem(key) + ".json");
}

std::shared_ptr<std::recursive_mutex> history_lock(std::string_view key) {
  auto slot = slot_of(key);
  return std::shared_ptr<std::recursive_mutex>(slot, &slot->lock);
}

Result<std::optional<std::string>> read_file_text(const fs::path& path) {
  auto bytes = TRY(read_state_file(path));
  if (bytes && !is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Result<std::vector<Message>> load_history(std::string_view key) {
  fs::path path = TRY(history_file_path(key));
  auto slot = slot_of(key);
  std::lock_guard guard(slot->lock);
  auto known = TRY(known_history(*slot, path));
  return known->messages;
}

Result<std::string> history_json(std::string_view key) {
  fs::path path = TRY(history_file_path(key));
  auto slot = slot_of(key);
  std::lock_guard guard(slot->lock);
  std::vector<std::string> compact;
  auto known = TRY(known_history(*slot, path, &compact));
  if (!compact.empty()) return join_compact(compact);
  return messages_json(known->messages);
}

Status save_history(std::string_view key, const std::vector<Message>& messages) {
  fs::path path = TRY(history_file_path(key));
  auto slot = slot_of(key);
  std::lock_guard guard(slot->lock);
  auto known = std::make_shared<KnownHistory>();
  known->path = path;
  known->messages = messages;
  // A list that begins as the file this process wrote (a merge that added
  // at the end, a delete near it) is written from its first difference on.
  std::size_t from = 0;
  auto before = kept(*slot);
  if (before && before->path == path && before->starts && before->identity == file_identity(path)) {
    std::size_t common = std::min(before->messages.size(), messages.size());
    while (from < common && before->messages[from] == messages[from]) ++from;
    known->identity = before->identity;
    known->starts = before->starts;
  }
  TRY_STATUS(store(*slot, *known, from));
  if (known->identity) keep(*slot, known);
  else forget(*slot);
  return {};
}

Status change_history(std::string_view key, const HistoryChange& change) {
  fs::path path = TRY(history_file_path(key));
  auto slot = slot_of(key);
  std::lock_guard guard(slot->lock);
  auto known = TRY(known_history(*slot, path));
  std::optional<std::size_t> from = change(known->messages);
  if (!from) return {};
  TRY_STATUS(store(*slot, *known, std::min(*from, known->messages.size())));
  if (known->identity) keep(*slot, known);
  else forget(*slot);
  return {};
}

void stamp_user_message(std::string_view key, std::string_view role,
                        const std::optional<std::string>& mid, std::string_view text,
                        std::string_view bridge_time) {
  std::string stamp = trim_text(bridge_time);
  if (stamp.empty()) return;
  (void)change_history(key, [&](std::vector<Message>& history) -> std::optional<std::size_t> {
    for (std::size_t i = history.size(); i-- > 0;) {
      Message& m = history[i];
      if (m.role != role) continue;
      bool match = mid ? (m.mid && *m.mid == *mid) : m.text == text;
      if (!match) continue;
      if (m.serverTs) return std::nullopt;
      m.serverTs = stamp;
      return i;
    }
    return std::nullopt;
  });
}

bool same_user_message(const Message& stored, std::string_view text,
                       const std::vector<Attachment>& attachments, std::string_view ts) {
  if (stored.role != "user" || stored.text != text || stored.ts != ts) return false;
  if (stored.attachments.size() != attachments.size()) return false;
  for (std::size_t i = 0; i < attachments.size(); ++i)
    if (stored.attachments[i].path != attachments[i].path ||
        stored.attachments[i].name != attachments[i].name)
      return false;
  return true;
}

bool mid_among_recent(const std::vector<Message>& history, std::string_view mid, std::size_t window) {
  std::size_t seen = 0;
  for (auto it = history.rbegin(); it != history.rend() && seen < window; ++it, ++seen)
    if (it->mid && *it->mid == mid) return true;
  return false;
}

}  // namespace novra::turns

#ifdef NOVRA_TEST_HOOKS
namespace novra::turns::history_testing {

std::size_t files_parsed() { return g_parsed.load(); }

void set_budget(std::size_t bytes) { g_budget = bytes ? bytes : kBudget; }

std::size_t kept_bytes() {
  Cache& c = cache();
  std::lock_guard guard(c.mu);
  return c.cost;
}

}  // namespace novra::turns::history_testing
#endif
