#include "shell/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shell/helpers.hpp"

namespace novra {

namespace {

// read() that retries after a signal; the errno as a negative number.
ssize_t read_some(int fd, char* into, std::size_t room) {
  for (;;) {
    ssize_t n = ::read(fd, into, room);
    if (n >= 0 || errno != EINTR) return n < 0 ? -errno : n;
  }
}

// Reads from the file's offset to its end into one allocation of `size`
// bytes (what its size promised) and one more, which sees the end without
// growing; only a file that grew meanwhile makes it grow. The room is not
// zeroed first: the reads fill it.
std::expected<std::string, int> read_to_end(int fd, std::uint64_t size, std::uint64_t limit, std::size_t spare = 0) {
  if (size > limit) return std::unexpected(EFBIG);
  std::string out;
  auto room = [&out](std::size_t n) { out.resize_and_overwrite(n, [](char*, std::size_t k) { return k; }); };
  room(static_cast<std::size_t>(size) + 1 + spare);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) room(out.size() + std::max<std::size_t>(out.size() / 2, 65536));
    ssize_t n = read_some(fd, out.data() + have, out.size() - have);
    if (n < 0) return std::unexpected(static_cast<int>(-n));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > limit) return std::unexpected(EFBIG);
  }
  out.resize(have);
  return out;
}

std::uint64_t regular_size(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Runs `read(fd, st)` on the opened file and closes it.
template <typename Read>
std::expected<std::string, int> with_open_file(const std::filesystem::path& path, int flags, const Read& read) {
  int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  auto bytes = ::fstat(fd, &st) == 0 ? read(fd, st) : std::unexpected(errno);
  ::close(fd);
  return bytes;
}

}  // namespace

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path, std::uint64_t limit,
                                                bool follow_links, std::size_t spare) {
  return with_open_file(path, follow_links ? 0 : O_NOFOLLOW, [&](int fd, const struct stat& st) {
    return read_to_end(fd, regular_size(st), limit, spare);
  });
}

std::expected<std::string, int> read_file_tail(const std::filesystem::path& path, std::uint64_t max) {
  // Opened without waiting, so that a pipe does not hold the caller until a
  // writer comes; the type check then turns it away.
  return with_open_file(path, O_NONBLOCK, [&](int fd, const struct stat& st) -> std::expected<std::string, int> {
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    std::uint64_t size = regular_size(st);
    std::uint64_t from = size > max ? size - max : 0;
    if (from > 0 && ::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return std::unexpected(errno);
    return read_to_end(fd, size - from, kNoReadLimit);
  });
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail(os_error_text(bytes.error()));
  return std::move(*bytes);
}

}  // namespace novra
