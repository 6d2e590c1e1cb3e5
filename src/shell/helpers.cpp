/*
 * Finds the user's profile folder, maps file extensions to MIME types and attachment kinds,
 * formats the current local time for chat messages, file names and log lines, and words
 * operating-system errors for user texts. home_dir builds on os_profile_dir and adds only the
 * USERPROFILE fallback. The three time texts share local_now and format_tm, so each text's date,
 * time and milliseconds come from one clock reading.
 */
#include "shell/helpers.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace novra {

namespace fs = std::filesystem;

fs::path os_profile_dir() {
  // $HOME is what the user (or a test, or a sandbox) means by "my folder";
  // the passwd entry is the answer when a service manager left it unset.
  if (const char* home = std::getenv("HOME"); home && *home && home[0] == '/') return fs::path(home);
  // sysconf gives -1 when the system sets no size, and then 16384 bytes is the first buffer.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles and the lookup runs again: 16384,
    // 32768, and so on. Once the buffer reaches 1 MiB, a further ERANGE falls through to the check
    // below and gives an empty path.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A passwd home that is missing or relative counts as no answer, so a non-empty result is
    // always absolute.
    if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') return {};
    return fs::path(found->pw_dir);
  }
}

Result<fs::path> home_dir() {
  if (auto known = os_profile_dir(); !known.empty()) return known;
  const char* value = std::getenv("USERPROFILE");
  // USERPROFILE is only consulted when os_profile_dir returned empty, and it must be absolute and
  // valid UTF-8.
  if (value && value[0] == '/' && is_valid_utf8(value)) return fs::path(value);
  return fail(std::string(kNoHomeText));
}

std::string_view mime_for_extension(std::string_view ext) {
  struct Row {
    std::string_view ext, mime;
  };
  static constexpr Row kTable[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},   {"webp", "image/webp"},      {"heic", "image/heic"},
      {"ogg", "audio/ogg"},   {"oga", "audio/ogg"},        {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},   {"m4a", "audio/mp4"},        {"webm", "audio/webm"},
      {"pdf", "application/pdf"}, {"txt", "text/plain"},
  };
  // A linear, exact, case-sensitive match, so "PNG" falls through to the octet-stream default.
  for (const auto& row : kTable)
    if (row.ext == ext) return row.mime;
  return "application/octet-stream";
}

std::string_view attachment_kind_for_mime(std::string_view ext, std::string_view mime) {
  static constexpr std::string_view kImageExt[] = {"png", "jpg", "gif", "jpeg", "webp", "heic"};
  static constexpr std::string_view kAudioExt[] = {"ogg", "oga", "mp3", "wav", "m4a", "webm"};
  // The checks run in order: image extension, image MIME, audio extension, audio MIME. So
  // extension "webm" with MIME "image/webm" gives "image", because the image MIME check comes
  // before the audio extension list.
  for (auto e : kImageExt)
    if (e == ext) return "image";
  if (mime.starts_with("image/")) return "image";
  for (auto e : kAudioExt)
    if (e == ext) return "audio";
  if (mime.starts_with("audio/")) return "audio";
  return "document";
}

namespace {

struct LocalNow {
  std::tm tm{};
  int millis = 0;
};

LocalNow local_now() {
  auto now = std::chrono::system_clock::now();
  auto since = now.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  LocalNow out;
  // The milliseconds are the remainder below the whole second of the same reading (0 to 999). For
  // example, 12.041 s since the epoch gives 12 s and 41 ms.
  out.millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count());
  std::time_t t = static_cast<std::time_t>(secs.count());
  localtime_r(&t, &out.tm);
  return out;
}

std::string format_tm(const std::tm& tm, const char* pattern) {
  char buf[64];
  // strftime returns 0 when the text would not fit in 64 bytes, and the result is then empty. The
  // patterns used here are far shorter.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string format_local_time() { return format_tm(local_now().tm, "%Y-%m-%d %H:%M"); }

std::string timestamp_file_stem() {
  auto now = local_now();
  char ms[8];
  // %03d pads to three digits, so 41 becomes "041" and 7 becomes "007".
  std::snprintf(ms, sizeof ms, "%03d", now.millis);
  return format_tm(now.tm, "%Y%m%d-%H%M%S-") + ms;
}

std::string log_time_stamp() { return format_tm(local_now().tm, "%Y-%m-%dT%H:%M:%S%z"); }

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(errno_value, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errno_value) + ")";
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

}  // namespace novra
