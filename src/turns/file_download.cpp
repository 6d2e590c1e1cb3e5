/*
 * Fetches an HTTP body into a partial file beside `dest`, used by this download alone, then
 * flushes, closes and renames it into place; every other outcome removes the partial file. The
 * stream handler takes the status from the head and keeps the start of an error body. It counts
 * good bytes against the limit and writes them with EINTR retries. After the stream, the recorded
 * flags are checked in a fixed order to pick one Kind.
 */
#include "turns/file_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "bridge/shared_clients.hpp"
#include "shell/helpers.hpp"

namespace novra::turns {
namespace {

namespace fs = std::filesystem;

// Unique among concurrent downloads of the same file, in this process and
// in others.
std::string partial_name(const fs::path& dest) {
  // The pid keeps other processes' names apart and the atomic counter keeps this process's threads
  // apart; O_EXCL below makes a clash fail instead of sharing a file.
  static std::atomic<std::uint64_t> counter{0};
  return dest.string() + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

DownloadResult download_to_file(const http::Request& request, const fs::path& dest, std::uint64_t limit) {
  DownloadResult result;
  std::string partial = partial_name(dest);
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {DownloadResult::Kind::Write, 0, os_error_text(errno)};
  int status = 0;
  std::string error_body;
  std::uint64_t received = 0;
  bool too_big = false;
  int write_errno = 0;
  http::StreamHandler handler;
  handler.on_head = [&](const http::Response& head) {
    status = head.status;
    return true;
  };
  handler.on_data = [&](std::string_view chunk) {
    if (status >= 400) {
      // An error body is kept up to 4096 bytes; the rest is read and dropped, and none of it goes
      // to the file.
      if (error_body.size() < 4096) error_body.append(chunk.substr(0, 4096 - error_body.size()));
      return true;
    }
    received += chunk.size();
    // Bytes are counted before they are written: with a limit of 100, chunks of 60 and 50 give
    // 110, so the second chunk is never written and the stream stops.
    if (received > limit) {
      too_big = true;
      return false;
    }
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  auto outcome = bridge::http_agent().stream(request, handler);
  // Order matters: no head at all is Transport, and a status of 400 or more wins over every other
  // flag. A stop by on_data also makes `outcome` fail, so TooBig and Write come before Read.
  if (!outcome && status == 0) {
    result = {DownloadResult::Kind::Transport, 0, outcome.error().message};
  } else if (status >= 400) {
    result = {DownloadResult::Kind::Status, status, error_body};
  } else if (too_big) {
    result = {DownloadResult::Kind::TooBig, status, ""};
  } else if (write_errno != 0) {
    result = {DownloadResult::Kind::Write, status, os_error_text(write_errno)};
  } else if (!outcome) {
    result = {DownloadResult::Kind::Read, status, outcome.error().message};
  } else if (::fsync(fd) != 0) {
    result = {DownloadResult::Kind::Write, status, os_error_text(errno)};
  }
  // A failed close replaces only a Saved result; an earlier failure keeps its own text.
  if (::close(fd) != 0 && result.kind == DownloadResult::Kind::Saved)
    result = {DownloadResult::Kind::Write, status, os_error_text(errno)};
  std::error_code ec;
  if (result.kind == DownloadResult::Kind::Saved) {
    fs::rename(partial, dest, ec);
    if (ec) {
      result = {DownloadResult::Kind::Write, status, os_error_text(ec.value())};
      // `renamed` marks a failure at the rename step, after the body was written and flushed.
      result.renamed = true;
    }
  }
  if (result.kind != DownloadResult::Kind::Saved) fs::remove(partial, ec);
  result.status = status;
  return result;
}

}  // namespace novra::turns
