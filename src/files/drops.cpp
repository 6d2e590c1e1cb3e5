/*
 * Keeps one process-wide table of recently dropped paths under a single mutex, so that a file from
 * disk can be attached only when the user just dropped that path. Recording makes the paths
 * canonical before the lock is taken, then appends them with the drop's instant. Taking an entry
 * removes it, so each drop allows one attach. Both calls first purge entries older than
 * kDropLifetime, and the table keeps at most kDropCapacity entries by discarding the oldest.
 */
#include "files/drops.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>

namespace novra::files {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Drop {
  fs::path path;
  Clock::time_point at;
};

struct DroppedPaths {
  std::mutex mutex;
  std::deque<Drop> entries;  // oldest first
};

DroppedPaths& dropped() {
  static DroppedPaths table;
  return table;
}

// When canonical fails, for example for a path that no longer exists, the path is kept as given,
// so a lookup still compares equal to an entry recorded the same way.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Under the table's lock.
void purge(std::deque<Drop>& entries, Clock::time_point now) {
  // An entry exactly 60 s old already counts as expired.
  std::erase_if(entries, [&](const Drop& d) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - d.at) >= kDropLifetime;
  });
}

}  // namespace

void record_dropped_paths(const std::vector<std::string>& paths) { record_dropped_paths(paths, Clock::now()); }

void record_dropped_paths(const std::vector<std::string>& paths, Clock::time_point at) {
  std::vector<fs::path> canonical;
  canonical.reserve(paths.size());
  for (const auto& p : paths) canonical.push_back(canonical_or_same(p));
  auto& t = dropped();
  std::lock_guard lock(t.mutex);
  purge(t.entries, Clock::now());
  for (auto& p : canonical) t.entries.push_back({std::move(p), at});
  while (t.entries.size() > kDropCapacity) t.entries.pop_front();
}

bool take_dropped_path(std::string_view path) {
  fs::path wanted = canonical_or_same(fs::path(std::string(path)));
  auto& t = dropped();
  std::lock_guard lock(t.mutex);
  purge(t.entries, Clock::now());
  auto it = std::find_if(t.entries.begin(), t.entries.end(), [&](const Drop& d) { return d.path == wanted; });
  if (it == t.entries.end()) return false;
  t.entries.erase(it);
  return true;
}

void forget_dropped_paths() {
  auto& t = dropped();
  std::lock_guard lock(t.mutex);
  t.entries.clear();
}

}  // namespace novra::files
