/*
 * Gives each test a fresh temporary folder as HOME. The constructor saves HOME and USERPROFILE,
 * makes the folder with mkdtemp and repoints the environment, and the destructor restores both
 * variables before deleting the folder. read_file and write_file read and write whole files byte
 * for byte.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace novra::test {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void put_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace

TempHome::TempHome() : old_home_(get_env("HOME")), old_userprofile_(get_env("USERPROFILE")) {
  std::string pattern = (fs::temp_directory_path() / "novra-home-XXXXXX").string();
  // mkdtemp rewrites the six X characters in place in pattern's buffer. On failure path_ stays
  // empty and the environment is untouched, so the destructor then only restores the variables.
  if (!::mkdtemp(pattern.data())) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    return;
  }
  path_ = pattern;
  ::setenv("HOME", path_.c_str(), 1);
  ::unsetenv("USERPROFILE");
}

TempHome::~TempHome() {
  put_env("HOME", old_home_);
  put_env("USERPROFILE", old_userprofile_);
  if (path_.empty()) return;
  // Tests may leave folders without write permission behind; open them up so
  // the removal cannot fail half-way.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped so that permissions never change on a folder reached through a link.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  // The check comes after close, so a failed flush also counts as a write error.
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace novra::test
