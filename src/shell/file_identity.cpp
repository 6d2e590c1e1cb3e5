#include "shell/file_identity.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace novra {

namespace {

long long nanoseconds(const std::timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         nanoseconds(modified) == nanoseconds(other.modified) && nanoseconds(changed) == nanoseconds(other.changed);
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.modified = st.st_mtim;
  id.changed = st.st_ctim;
  return id;
}

bool file_settled(const FileIdentity& identity) {
  // The file system stamps changes with its coarse clock (a few ms a tick);
  // two changes within one tick get the same time. Whole seconds mean a file
  // system that keeps no fractions (or a time set by hand): wait longer.
  long long last = std::max(nanoseconds(identity.modified), nanoseconds(identity.changed));
  bool whole_seconds = identity.modified.tv_nsec == 0 && identity.changed.tv_nsec == 0;
  long long margin = whole_seconds ? 2000000000LL : 50000000LL;
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now) - last >= margin;
}

}  // namespace novra
