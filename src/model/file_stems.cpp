#include "model/file_stems.hpp"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "model/unicode.hpp"

namespace novra::model {

namespace {

struct StemWatch {
  std::mutex mu;
  std::unordered_map<std::string, std::string> first_key;  // stem -> key
  std::unordered_set<std::string> reported;  // keys already warned about
  std::function<void(const std::string&)> reporter;
};

StemWatch& watch() {
  static StemWatch* w = new StemWatch;  // lives until exit; used from any thread
  return *w;
}

}  // namespace

std::string file_stem_for_key(std::string_view key) {
  std::string stem = safe_file_stem(key);
  std::function<void(const std::string&)> report;
  std::string message;
  {
    StemWatch& w = watch();
    std::lock_guard lock(w.mu);
    auto [it, inserted] = w.first_key.try_emplace(stem, key);
    if (inserted || it->second == key) return stem;
    if (!w.reporter || !w.reported.emplace(key).second) return stem;
    report = w.reporter;
    message = "ключи «" + it->second + "» и «" + std::string(key) +
              "» дают одно имя файла «" + stem + "»: их данные хранятся вместе";
  }
  report(message);  // outside the lock: the reporter may log and take locks
  return stem;
}

void set_stem_collision_reporter(std::function<void(const std::string&)> reporter) {
  StemWatch& w = watch();
  std::lock_guard lock(w.mu);
  w.reporter = std::move(reporter);
}

}  // namespace novra::model
