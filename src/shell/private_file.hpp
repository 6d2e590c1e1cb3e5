// Whole-file replacement for the small settings files that keep their own
// write path (config.json, prefs.json, device_id): new content goes to a
// temporary file with a name unique in every process, then a rename puts it
// in place, so a reader never sees half a file and concurrent writers never
// share a temporary file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace novra {

// Which step of a replacement failed; callers word their own error texts.
enum class ReplaceStep { Write, Rename };

struct ReplaceError {
  ReplaceStep step;
  std::string cause;  // the system's text, "... (os error N)"
};

// A temporary name beside `target`: "<name>.<tag>-<pid>-<n>".
std::filesystem::path private_temp_path(const std::filesystem::path& target, std::string_view tag);

// Creates `path` exclusively (it must not exist) with mode 0600 from the very
// first moment, writes all bytes and flushes them to the disk. On failure no
// file is left behind. The error is the system's text.
Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to a fresh temporary file (mode 0600, tag `temp_tag`) and
// renames it over `target`. On failure the target is untouched and the
// temporary file is removed.
std::expected<void, ReplaceError> replace_private_file(const std::filesystem::path& target,
                                                       std::string_view bytes,
                                                       std::string_view temp_tag);

}  // namespace novra

#ifdef NOVRA_TEST_HOOKS
#include <functional>

// Test-only seam: makes the creation of a private file fail with a chosen
// errno (running as root, permissions cannot provoke it).
namespace novra::private_file_testing {

// Called with the path before each private file is created; a non-zero
// result makes the creation fail with that errno. Empty: no faults.
using FaultHook = std::function<int(const std::filesystem::path& path)>;

struct ScopedFault {
  explicit ScopedFault(FaultHook hook);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace novra::private_file_testing
#endif
