#include "shell/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::expected<std::string, int> read_open_file(int fd, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  std::uint64_t size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size > limit) return std::unexpected(EFBIG);
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read_some(fd, out.data() + got, out.size() - got);
    if (n < 0) return std::unexpected(static_cast<int>(-n));
    if (n == 0) break;  // it shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  // Whatever lies past the size seen at the start.
  char more[65536];
  for (;;) {
    ssize_t n = read_some(fd, more, sizeof more);
    if (n < 0) return std::unexpected(static_cast<int>(-n));
    if (n == 0) return out;
    if (out.size() + static_cast<std::uint64_t>(n) > limit) return std::unexpected(EFBIG);
    out.append(more, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path, std::uint64_t limit,
                                                bool follow_links) {
  int flags = O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(errno);
  auto bytes = read_open_file(fd, limit);
  ::close(fd);
  return bytes;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail(os_error_text(bytes.error()));
  return std::move(*bytes);
}

}  // namespace novra
