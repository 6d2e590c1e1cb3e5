// What an in-memory copy of a state file compares to know that the file on
// the disk is still the one it was made from, without reading it again.
//
// What callers can rely on:
// - Two identities are equal only for the same file (device and inode) with
//   the same size and the same modification and change times, to the
//   nanosecond. A save by the crash-safe writer renames a new file into
//   place, so it always gives a new inode, even when it keeps the size and
//   lands within one tick of the clock.
// - A file changed in place within one tick of the file system's clock can
//   keep all of these. file_settled tells whether that could still happen to
//   what was just read: only a settled identity may stand for the content.
// - Only regular files have an identity here; a symbolic link has none, so
//   a link is read anew every time.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>

namespace novra {

struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  std::timespec modified{};
  std::timespec changed{};
  bool operator==(const FileIdentity& other) const;
};

// The identity of the regular file at `path` (not following a link), or
// nullopt when there is none (missing, a folder, a link, unreadable).
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Whether the file's last change lies far enough in the past (50 ms, or 2 s
// on file systems that keep whole seconds) that another change in place
// would show in its times. Taken right before the file is read.
bool file_settled(const FileIdentity& identity);

}  // namespace novra
