#include "shell/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <mutex>
#include <string>

#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"

namespace novra {

namespace {

// Serialises the size test, the rotation and the append of this process.
std::mutex& log_lock() {
  static std::mutex lock;
  return lock;
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void app_log(std::string_view category, std::string_view message) {
  auto dir = ensure_data_dir();
  if (!dir) return;
  auto logs = ensure_dir(*dir / "logs", "logs/");
  if (!logs) return;
  auto current = *logs / "app.log";
  auto previous = *logs / "app.log.1";

  // The line is complete before the lock, so its time is the moment of the call.
  std::string line;
  line.reserve(category.size() + message.size() + 40);
  line += '[';
  line += log_time_stamp();
  line += "] [";
  line += category;
  line += "] ";
  for (char c : message) line += (c == '\n' ? ' ' : c);
  line += '\n';

  std::lock_guard guard(log_lock());
  struct stat st;
  if (::stat(current.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kLogRotateBytes) {
    ::unlink(previous.c_str());
    ::rename(current.c_str(), previous.c_str());
  }
  int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

void ui_log(std::string_view module, std::string_view msg) {
  std::string category = "ui";
  std::string taken;
  for (char c : module) {
    if (taken.size() == 24) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) taken += c;
  }
  if (!taken.empty()) category += "/" + taken;

  // Count characters, not bytes; control characters (C0, DEL and C1) would
  // break the one-entry-per-line rule or confuse readers of the log.
  std::string text = lossy_utf8(msg);
  std::string out;
  out.reserve(std::min<size_t>(text.size(), 1200));
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < 300; ++chars) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';  // U+0080..U+009F
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  app_log(category, out);
}

}  // namespace novra
