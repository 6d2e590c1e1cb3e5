// The one place where a conversation key (or agent id) becomes the stem of
// its files: history/<stem>.json, .live.json, .deleted, .clearpending,
// .sync and sessions/<stem>.txt.
//
// The stem rule (safe_file_stem) maps several keys to one stem, e.g. "a.b"
// and "a_b"; such keys share one file. The rule cannot change without
// losing stored files, so this helper watches instead: it remembers, for
// the running process, the first key that used each stem, and reports
// (once per key) when a second, different key maps to the same stem.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace novra::model {

// safe_file_stem(key), with the collision watch above. Thread-safe.
std::string file_stem_for_key(std::string_view key);

// Where collision warnings go (the application log, wired at start-up).
// The message is complete Russian text. Without a reporter the warning is
// dropped. Thread-safe; pass nullptr to remove.
void set_stem_collision_reporter(std::function<void(const std::string& message)> reporter);

}  // namespace novra::model
