#include "shell/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "shell/helpers.hpp"

namespace novra {

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700; returns 0 or the errno of the failing step.
int make_dirs(const fs::path& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0700) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      if (int perr = make_dirs(parent)) return perr;
      if (::mkdir(path.c_str(), 0700) == 0) return 0;
      err = errno;
    }
  }
  // Another thread or process may have made it a moment ago.
  if (is_dir(path)) return 0;
  return err;
}

// An environment variable that names an absolute folder in valid UTF-8. Empty
// or relative values are refused: they would put the user's data wherever the
// program happened to be started.
fs::path env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/' || !is_valid_utf8(value)) return {};
  return fs::path(value);
}

enum class Fallback { UserProfile, HomeThenUserProfile };

// The profile folder: the operating system's answer first, then the
// environment in the resolver's own order. HOME as a fallback can only repeat
// what the first step already refused, so every resolver agrees.
Result<fs::path> profile_folder(Fallback order) {
  if (auto known = os_profile_dir(); !known.empty()) return known;
  if (order == Fallback::HomeThenUserProfile)
    if (auto home = env_folder("HOME"); !home.empty()) return home;
  if (auto profile = env_folder("USERPROFILE"); !profile.empty()) return profile;
  return fail(std::string(kNoHomeText));
}

Result<fs::path> ensure_named_by_path(Fallback order) {
  fs::path dir = TRY(profile_folder(order)) / kDataFolderName;
  if (int err = make_dirs(dir)) return fail("Не удалось создать " + path_text(dir) + ": " + os_error_text(err));
  return dir;
}

}  // namespace

Result<fs::path> ensure_dir(const fs::path& path, std::string_view display_name) {
  if (int err = make_dirs(path)) return fail("Не удалось создать " + std::string(display_name) + ": " + os_error_text(err));
  return path;
}

Result<fs::path> data_dir() {
  fs::path home = TRY(home_dir());
  return ensure_dir(home / kDataFolderName, kDataFolderName);
}

std::string data_path() {
  auto dir = data_dir();
  return dir ? path_text(*dir) : std::string();
}

Result<fs::path> ensure_data_dir() { return ensure_named_by_path(Fallback::UserProfile); }

Result<fs::path> ensure_app_data_dir() { return ensure_named_by_path(Fallback::HomeThenUserProfile); }

Result<fs::path> support_data_dir() { return ensure_named_by_path(Fallback::HomeThenUserProfile); }

}  // namespace novra
