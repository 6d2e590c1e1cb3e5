/*
 * Stores each agent session id as a text file named after its key and reads it back. The folder is
 * created on demand, and every failure ends quietly as either no id or no change.
 */
#include "turns/session_ids.hpp"

#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "turns/history.hpp"
#include "turns/text.hpp"

namespace novra::turns {
namespace fs = std::filesystem;

// Each call makes sure sessions/ exists. An error from data_dir or ensure_dir is returned, and the
// callers below treat it as no file.
Result<fs::path> session_file_path(std::string_view key) {
  fs::path dir = TRY(ensure_dir(TRY(data_dir()) / "sessions", "sessions/"));
  return dir / (safe_file_stem(key) + ".txt");
}

std::optional<std::string> load_session_id(std::string_view key) {
  auto path = session_file_path(key);
  if (!path) return std::nullopt;
  auto text = read_state_file(*path);
  // A failed read or an absent file both give none, and so does content that is not valid UTF-8.
  if (!text || !*text || !is_valid_utf8(**text)) return std::nullopt;
  std::string id = trim_text(**text);
  if (id.empty()) return std::nullopt;
  return id;
}

void save_session_id(std::string_view key, std::string_view id) {
  auto path = session_file_path(key);
  // The write's result is discarded, so a failed save just leaves the previous file or none.
  if (path) (void)write_file_in_place(*path, id);
}

void reset_session_id(std::string_view key) {
  auto path = session_file_path(key);
  std::error_code ec;
  // The error_code form keeps a missing file or a failed removal from throwing.
  if (path) fs::remove(*path, ec);
}

// Lowercased substring tests. "Session abc not found" matches the third test, and "No conversation
// found with session ID: x" matches the first.
bool is_session_lost_error(std::string_view text) {
  std::string t = lower_text(text);
  if (contains(t, "no conversation found")) return true;
  if (contains(t, "session id") && (contains(t, "not found") || contains(t, "no "))) return true;
  if (contains(t, "session") &&
      (contains(t, "not found") || contains(t, "does not exist") || contains(t, "could not")))
    return true;
  if (contains(t, "resume") &&
      (contains(t, "not found") || contains(t, "invalid") || contains(t, "no conversation")))
    return true;
  return false;
}

}  // namespace novra::turns
