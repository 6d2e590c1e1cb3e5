/*
 * Writes small files whose readers must never see half-written content and which only the owner
 * may read. A replacement creates a uniquely named sibling with O_EXCL and mode 0600, writes and
 * fsyncs it, renames it over the target, then fsyncs the containing folder. Temporary names join
 * the process id to a process-wide atomic counter, so neither threads nor processes pick the same
 * name. Under NOVRA_TEST_HOOKS, a hook guarded by its own mutex can make each file creation fail
 * with a chosen errno, and ScopedFault installs that hook for the lifetime of one object.
 */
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

// fetch_add hands every concurrent caller a distinct value.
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
  // Example: target prefs.json, tag json.tmp, pid 4321 and counter 0 give
  // prefs.json.json.tmp-4321-0 in the target's folder, so the rename stays on one filesystem.
  name += '-' + std::to_string(::getpid()) + '-' + std::to_string(g_temp_counter.fetch_add(1));
  return target.parent_path() / name;
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  if (int err = injected_fault(path)) return fail(os_error_text(err));
  // With O_EXCL, a leftover or colliding name becomes an error instead of a reused file.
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
  // A close interrupted by a signal is not reported, and any earlier error takes precedence over
  // close's own.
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
  // If the folder cannot be opened, its fsync is skipped and the save still counts as done.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

#ifdef NOVRA_TEST_HOOKS
namespace private_file_testing {

// Replaces any hook already installed. The destructor clears the hook instead of restoring an
// earlier one, so when an inner scope ends, no hook is left.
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
