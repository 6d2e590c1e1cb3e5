/*
 * Returns the folder named by the override variable when it is set, refusing a relative one;
 * otherwise the executable's folder, read from /proc/self/exe.
 */
#include "shell/resource_folder.hpp"

#include <cstdlib>
#include <system_error>

#include "shell/helpers.hpp"

namespace novra {

namespace fs = std::filesystem;

Result<fs::path> resource_folder() {
  // An empty value counts as unset.
  if (const char* set = std::getenv(kResourceDirVariable.data()); set && *set) {
    fs::path folder(set);
    if (!folder.is_absolute())
      return fail(std::string(kResourceDirVariable) + " задаёт относительный путь: " + path_text(folder));
    return folder;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("путь к программе не прочитан: " + os_error_text(ec.value()));
  return exe.parent_path();
}

}  // namespace novra
