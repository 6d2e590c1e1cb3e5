/*
 * Guards against running the same client message twice by keeping one process-wide map from
 * trimmed message keys to their last state and the time it was set, behind a single mutex.
 * stream_duplicate_check trims the id and calls sent_message_claim, which either returns a
 * still-fresh state or marks the key running. The returned SentClaim records forget through
 * sent_message_record when released or destroyed. A key stays fresh for a window that depends on
 * its state and on claudeTimeoutSec. The rest of the file classifies error texts by their prefix
 * marks and by known phrases.
 */
#include "turns/sent_cache.hpp"

#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "shell/app_log.hpp"
#include "turns/text.hpp"
#include "turns/turn_config.hpp"

namespace novra::turns {
namespace {

// Limit on the order list; when it is passed, sent_message_claim erases entries oldest-first.
constexpr std::size_t kMaxKeys = 256;

struct Entry {
  SentMessageState state;
  SteadyClock::time_point at;
};

// Every access to entries and order goes through mu.
struct Cache {
  std::mutex mu;
  std::map<std::string, Entry> entries;
  // Keys in the order they were first put in; may hold keys whose entry was
  // forgotten meanwhile, but never the same key twice.
  std::deque<std::string> order;
};

Cache& cache() {
  static Cache c;
  return c;
}

// SentRunning and SentReplied have their own windows; any other state, which can only be
// SentFailed, uses the failed window.
std::chrono::seconds window_of(const SentMessageState& s, const SentWindows& w) {
  if (std::holds_alternative<SentRunning>(s)) return w.running;
  if (std::holds_alternative<SentReplied>(s)) return w.replied;
  return w.failed;
}

bool fresh(const Entry& e, SteadyClock::time_point now, const SentWindows& w) {
  return now - e.at < window_of(e.state, w);
}

// Computes factor·t + add, capped at max, which keeps the window countable in nanoseconds without
// overflow. A factor of 0 divides by 1 and yields add. Example: factor 4, t 600, add 300 gives
// 2700 s; a t above (max − add)/factor gives max.
std::chrono::seconds saturating(std::uint64_t factor, std::uint64_t t, std::uint64_t add) {
  constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000000000ull;
  std::uint64_t v = t > (max - add) / (factor ? factor : 1) ? max : factor * t + add;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(v, max)));
}

}  // namespace

// For t = 600 this gives running 2700 s, replied 21600 s and failed 900 s.
SentWindows SentWindows::for_timeout(std::uint64_t t) {
  return {saturating(4, t, 300), std::chrono::seconds(21600), saturating(1, t, 300)};
}

std::optional<SentMessageState> sent_message_claim(const std::string& key, SteadyClock::time_point now,
                                                   const SentWindows& windows) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(key);
  // Any fresh state is returned unchanged, and its timestamp is not renewed.
  if (it != c.entries.end() && fresh(it->second, now, windows)) return it->second.state;
  bool known = it != c.entries.end();
  // A stale or missing entry is overwritten as running from now. A stale key that was already
  // known keeps its old place in the order list.
  c.entries[key] = Entry{SentRunning{}, now};
  if (!known) {
    // A key forgotten earlier may still have its old place in the order
    // list. It moves to the back: a key listed twice would later evict the
    // fresh claim made under it.
    for (auto o = c.order.begin(); o != c.order.end(); ++o)
      if (*o == key) {
        c.order.erase(o);
        break;
      }
    c.order.push_back(key);
  }
  // A front key whose entry was already forgotten is simply dropped, and the erase does nothing.
  // The key just claimed is put back and stops eviction, so the claim cannot evict itself.
  while (c.order.size() > kMaxKeys) {
    std::string oldest = std::move(c.order.front());
    c.order.pop_front();
    if (oldest == key) {
      c.order.push_front(std::move(oldest));
      break;
    }
    c.entries.erase(oldest);
  }
  return std::nullopt;
}

// Forget erases only the entry; its key stays in the order list until eviction or a new claim
// moves it. Replied and failed overwrite the entry with now as its start, and the order list is
// left untouched.
void sent_message_record(const std::string& key, SentOutcome outcome, SteadyClock::time_point now) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  if (std::holds_alternative<SentForget>(outcome)) {
    c.entries.erase(key);
    return;
  }
  SentMessageState state = std::holds_alternative<SentReplied>(outcome)
                               ? SentMessageState(std::get<SentReplied>(std::move(outcome)))
                               : SentMessageState(std::get<SentFailed>(std::move(outcome)));
  c.entries[key] = Entry{std::move(state), now};
}

// The claim held here is released first, which records forget for it, and only then is the other's
// key taken over.
SentClaim& SentClaim::operator=(SentClaim&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, std::nullopt);
  }
  return *this;
}

// Resetting the key makes a second release, or the destructor after an explicit release, do
// nothing.
void SentClaim::release() {
  if (!key_) return;
  sent_message_record(*key_, SentForget{}, SteadyClock::now());
  key_.reset();
}

// A missing or blank id gives an empty claim and leaves the cache untouched. Trimming makes " a1 "
// and "a1" the same key. A fresh state of any kind, even replied or failed, is refused with the
// same running text.
std::expected<SentClaim, std::string> stream_duplicate_check(const std::optional<std::string>& client_msg_id) {
  if (!client_msg_id) return SentClaim{};
  std::string key = trim_text(*client_msg_id);
  if (key.empty()) return SentClaim{};
  auto windows = SentWindows::for_timeout(turn_config().claudeTimeoutSec);
  if (sent_message_claim(key, SteadyClock::now(), windows)) {
    app_log("connectors", "то же сообщение уже выполняется — потоковый прогон не начинаем");
    return std::unexpected<std::string>(kDuplicateRunningText);
  }
  return SentClaim(std::move(key));
}

// 8 and 10 are the lengths of the two marks. "CONNECT:TRANSIENT: x" becomes "x", but
// "TRANSIENT:CONNECT:x" keeps its CONNECT: mark.
std::string strip_error_prefixes(std::string_view text) {
  while (text.starts_with("CONNECT:")) text.remove_prefix(8);
  while (text.starts_with("TRANSIENT:")) text.remove_prefix(10);
  return trim_text(text);
}

bool is_connect_error(std::string_view text) {
  // This phrase is checked in the original text, before lowercasing, and rules the text out even
  // when a network phrase also appears.
  if (contains(text, "Превышен таймаут выполнения")) return false;
  std::string t = lower_text(text);
  for (std::string_view phrase :
       {"connection refused", "connection timed out", "operation timed out", "no route to host",
        "network is unreachable", "host is down", "could not resolve hostname", "name or service not known",
        "nodename nor servname", "temporary failure in name resolution", "не удалось подключиться",
        "не удалось связаться"})
    if (contains(t, phrase)) return true;
  return false;
}

// Plain substring matches on the lowercased text, so "HTTP 503" or any text containing
// "connection" counts as transient.
bool is_transient_error(std::string_view text) {
  std::string t = lower_text(text);
  // The HTTP client tells its failures in Russian: its time-outs and broken
  // connections are as temporary as the same words in English.
  for (std::string_view phrase : {"502", "503", "529", "overloaded", "try again", "server-side", "временно",
                                  "timeout", "timed out", "connection", "reset", "gateway", "превышен таймаут",
                                  "время ожидания", "соединение разорвано"})
    if (contains(t, phrase)) return true;
  return false;
}

#ifdef NOVRA_TEST_HOOKS
namespace sent_cache_testing {
void clear() {
  std::lock_guard lock(cache().mu);
  cache().entries.clear();
  cache().order.clear();
}
// Counts entries only, not the order list.
std::size_t size() {
  std::lock_guard lock(cache().mu);
  return cache().entries.size();
}
bool contains(const std::string& key) {
  std::lock_guard lock(cache().mu);
  return cache().entries.contains(key);
}
}  // namespace sent_cache_testing
#endif

}  // namespace novra::turns
