/*
 * Appends time-stamped lines to a separate debug log file. Each call opens the file, writes one
 * record and closes it, so no handle or state is kept between calls.
 */
#include "files/call_debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "shell/data_dir.hpp"

namespace novra::files {

namespace {

// Local wall-clock time; the milliseconds are the epoch count modulo 1000.
std::string clock_stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return text;
}

}  // namespace

// The fallback name is relative, so it resolves against the process's working folder.
std::filesystem::path call_debug_log_path() {
  if (auto dir = data_dir()) return *dir / "call-debug.log";
  return "novra-call-debug.log";
}

void call_debug_log(std::string_view line) {
  std::string record = clock_stamp() + " " + std::string(line) + "\n";
  // Mode 0600 applies only when the file is created; O_APPEND puts every write at the current end.
  int fd = ::open(call_debug_log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Open and write failures are dropped without any report.
  if (fd < 0) return;
  // One write per record, so lines of calls running at once never interleave.
  ssize_t ignored = ::write(fd, record.data(), record.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace novra::files
