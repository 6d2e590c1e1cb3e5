#include "files/avatars.hpp"

#include "shell/data_dir.hpp"

namespace novra::files {

Result<std::filesystem::path> avatars_dir() {
  std::filesystem::path base = TRY(data_dir());
  return ensure_dir(base / "avatars", "avatars/");
}

}  // namespace novra::files
