/*
 * Finds the newest modification time under a path by walking it with stat, links followed, and
 * turns that time into local-time text. config_folder_activity feeds three entries of a
 * configuration folder into one shared optional, so the result is their overall newest.
 */
#include "agents/activity.hpp"

#include <sys/stat.h>

#include <system_error>

#include "model/printed_text.hpp"

namespace novra::agents {

void latest_activity_time(const std::filesystem::path& path, int depth,
                          std::optional<FileTime>& newest) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  // Whole seconds and nanoseconds of st_mtim are added before the cast, so two writes within the
  // same second still order correctly.
  FileTime t = FileTime(std::chrono::duration_cast<FileTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (!newest || t > *newest) newest = t;
  if (depth <= 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  // A listing error silently ends the walk of this folder, but entries reached before it still
  // count.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    latest_activity_time(it->path(), depth - 1, newest);
}

std::optional<std::string> activity_text(const std::optional<FileTime>& time) {
  if (!time) return std::nullopt;
  auto secs = std::chrono::floor<std::chrono::seconds>(time->time_since_epoch()).count();
  return model::local_time_text(secs);
}

std::optional<std::string> config_folder_activity(const std::filesystem::path& config_dir) {
  std::optional<FileTime> newest;
  for (const char* p : {"settings.json", "projects", "logs"})
    latest_activity_time(config_dir / p, 2, newest);
  return activity_text(newest);
}

}  // namespace novra::agents
