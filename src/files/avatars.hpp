// The folder of agent pictures, avatars/ inside the data folder.
#pragma once

#include <filesystem>

#include "result.hpp"

namespace novra::files {

// The folder, created (mode 0700) when missing. Errors: the data folder's own
// text, or "Не удалось создать avatars/: <cause>".
Result<std::filesystem::path> avatars_dir();

}  // namespace novra::files
