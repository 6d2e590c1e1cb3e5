#include "shell/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "shell/helpers.hpp"

namespace novra {
namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

#ifdef NOVRA_TEST_HOOKS
std::mutex g_hook_mutex;
private_file_testing::FaultHook g_fault;

int injected_fault(const std::filesystem::path& path) {
  std::lock_guard lock(g_hook_mutex);
  return g_fault ? g_fault(path) : 0;
}
#else
int injected_fault(const std::filesystem::path&) { return 0; }
#endif

}  // namespace

std::filesystem::path private_temp_path(const std::filesystem::path& target, std::string_view tag) {
  std::string name = target.filename().string();
  name += '.';
  name += tag;
  name += '-' + std::to_string(::getpid()) + '-' + std::to_string(g_temp_counter.fetch_add(1));
  return target.parent_path() / name;
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  if (int err = injected_fault(path)) return fail(os_error_text(err));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  int err = 0;
  // The umask could only narrow 0600 further; state it anyway so the mode
  // does not depend on the process's umask at all.
  if (::fchmod(fd, 0600) != 0) err = errno;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (!err && left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
  if (err) {
    ::unlink(path.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

std::expected<void, ReplaceError> replace_private_file(const std::filesystem::path& target,
                                                       std::string_view bytes,
                                                       std::string_view temp_tag) {
  auto temp = private_temp_path(target, temp_tag);
  if (auto written = write_new_private_file(temp, bytes); !written)
    return std::unexpected(ReplaceError{ReplaceStep::Write, written.error()});
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceError{ReplaceStep::Rename, os_error_text(err)});
  }
  // Make the new directory entry durable too, so a power cut after a
  // successful save cannot bring the old file back.
  int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Length of the white-space character that starts at `s[i]`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  std::size_t left = s.size() - i;
  if (c == 0xc2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && left >= 3 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && left >= 3) {
    if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
      return 3;  // U+2000..200A, U+2028, U+2029, U+202F
    if (b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  }
  if (c == 0xe3 && left >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends at `s[end - 1]`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return len;
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = space_at(text, begin);
    if (!n) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = space_before(text, end);
    if (!n || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

#ifdef NOVRA_TEST_HOOKS
namespace private_file_testing {

ScopedFault::ScopedFault(FaultHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_fault = std::move(hook);
}

ScopedFault::~ScopedFault() {
  std::lock_guard lock(g_hook_mutex);
  g_fault = {};
}

}  // namespace private_file_testing
#endif

}  // namespace novra
