#include "turns/live_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "model/json_reader.hpp"
#include "turns/history.hpp"
#include "turns/record_json.hpp"

namespace novra::turns {
namespace fs = std::filesystem;

namespace {

bool write_whole(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  tmp += ".w" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The text of a running turn grows by one piece per event, and rewriting the
// whole file for every piece costs the square of the answer's length (a long
// answer at a few hundred pieces a second spends most of its time there).
// The newest text is kept here instead and the file, which only has to
// outlive a crash, is rewritten at most every kDiskInterval; emptying the
// text and the first piece of a turn still go to disk at once.
constexpr auto kDiskInterval = std::chrono::milliseconds(250);

struct LiveEntry {
  std::string req_id;
  std::string text;
  timespec updated{};  // made into text only when it is written or asked for
  std::chrono::steady_clock::time_point written{};
  // Found once per turn: looking for it at every piece made the history
  // folder and checked it each time (about 10 µs a piece).
  std::optional<fs::path> path;
};

struct LiveTable {
  std::mutex mu;
  std::map<std::string, LiveEntry, std::less<>> by_key;
};

LiveTable& live_table() {
  static LiveTable table;
  return table;
}

std::string live_body(std::string_view req_id, std::string_view text, std::string_view updated_at) {
  return "{\"reqId\":" + json_string(req_id) + ",\"text\":" + json_string(text) +
         ",\"updatedAt\":" + json_string(updated_at) + "}";
}

}  // namespace

Result<fs::path> live_stream_path(std::string_view history_key) {
  return TRY(history_dir()) / (safe_file_stem(history_key) + ".live.json");
}

std::string rfc3339_local(const timespec& ts) {
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = base;
  long ns = ts.tv_nsec;
  char frac[32] = "";
  if (ns % 1000000000 == 0)
    frac[0] = 0;
  else if (ns % 1000000 == 0)
    std::snprintf(frac, sizeof frac, ".%03ld", ns / 1000000);
  else if (ns % 1000 == 0)
    std::snprintf(frac, sizeof frac, ".%06ld", ns / 1000);
  else
    std::snprintf(frac, sizeof frac, ".%09ld", ns);
  out += frac;
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

std::string rfc3339_local_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return rfc3339_local(ts);
}

std::optional<long long> parse_rfc3339(std::string_view s) {
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (y < 0 || mo < 1 || d < 1 || h < 0 || mi < 0 || se < 0 || s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = se;
  return static_cast<long long>(::timegm(&t)) - offset;
}

namespace {

// Sets the turn's text with `update` (given whether the entry starts a turn)
// and writes the file when it is due: at a new turn, when the text is
// emptied, and at most every kDiskInterval otherwise.
template <typename Update>
void live_update(std::string_view history_key, std::string_view req_id, const Update& update) {
  std::optional<fs::path> path;
  std::string body;
  {
    auto& table = live_table();
    std::lock_guard lock(table.mu);
    auto [it, fresh] = table.by_key.try_emplace(std::string(history_key));
    LiveEntry& entry = it->second;
    bool new_turn = fresh || entry.req_id != req_id;
    if (new_turn) {
      entry.req_id.assign(req_id);
      entry.text.clear();
      auto found = live_stream_path(history_key);
      entry.path = found ? std::optional<fs::path>(std::move(*found)) : std::nullopt;
    }
    update(entry.text);
    ::clock_gettime(CLOCK_REALTIME, &entry.updated);
    auto now = std::chrono::steady_clock::now();
    if (!new_turn && !entry.text.empty() && now - entry.written < kDiskInterval) return;
    if (!entry.path) return;
    entry.written = now;
    path = entry.path;
    body = live_body(entry.req_id, entry.text, rfc3339_local(entry.updated));
  }
  // The write happens outside the table's lock: the account guard's
  // permission is never asked for while it is held.
  auto permit = bridge::chat_cache_write_allowed();
  if (!permit) return;
  (void)write_whole(*path, body);
}

}  // namespace

void live_turn_write(std::string_view history_key, std::string_view req_id, std::string_view text) {
  live_update(history_key, req_id, [&](std::string& kept) { kept.assign(text); });
}

void live_turn_append(std::string_view history_key, std::string_view req_id, std::string_view text,
                      std::size_t piece) {
  live_update(history_key, req_id, [&](std::string& kept) {
    // The text kept is this turn's up to the piece: only the piece is added
    // (copying the whole answer at every piece cost the square of its
    // length). Otherwise, as when another turn wrote in between, the whole.
    if (kept.size() + piece == text.size()) kept.append(text.substr(kept.size()));
    else kept.assign(text);
  });
}

void live_turn_forget(std::string_view history_key, std::string_view req_id) {
  auto& table = live_table();
  std::lock_guard lock(table.mu);
  auto it = table.by_key.find(history_key);
  if (it != table.by_key.end() && it->second.req_id == req_id) table.by_key.erase(it);
}

std::string get_live_stream(std::string_view agent_id, const std::optional<std::string>& topic) {
  std::string key = history_key(agent_id, topic);
  auto path = live_stream_path(key);
  if (!path) return "null";
  auto text = read_file_text(*path);
  if (!text || !*text) return "null";
  auto value = model::parse_json_ordered(**text).value_or(nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded));
  std::error_code ec;
  if (value.is_discarded()) {
    fs::remove(*path, ec);
    return "null";
  }
  // The file decides which turn is live; this process may hold a newer text
  // of that same turn than the file, which is written less often.
  if (value.is_object()) {
    auto req = value.find("reqId");
    auto& table = live_table();
    std::lock_guard lock(table.mu);
    auto it = table.by_key.find(key);
    if (req != value.end() && req->is_string() && it != table.by_key.end() &&
        it->second.req_id == req->get_ref<const std::string&>()) {
      auto own = model::parse_json_ordered(
          live_body(it->second.req_id, it->second.text, rfc3339_local(it->second.updated)));
      if (own) value = std::move(*own);
    }
  }
  if (value.is_object()) {
    auto it = value.find("updatedAt");
    if (it != value.end() && it->is_string()) {
      if (auto at = parse_rfc3339(it->get<std::string>())) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        long long now_s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
        // Whole seconds rounded toward zero: the fraction of `at` is ignored
        // both ways, which only ever rounds the age down.
        long long age = now_s - *at;
        if (age > kLiveTurnStaleAfterSecs) {
          fs::remove(*path, ec);
          return "null";
        }
      }
    }
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace novra::turns
