// The application's resource folder: where the programs and files it carries
// (the speech programs, host mode's bridge and tunnel client) are found.
// It is the folder of the running executable, or the absolute folder named
// by the environment variable NOVRA_RESOURCE_DIR when that is set (a
// package that keeps its resources elsewhere, development and tests).
// Nothing is cached: the environment is read afresh on every call.
#pragma once

#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace novra {

// The variable that overrides the resource folder.
inline constexpr std::string_view kResourceDirVariable = "NOVRA_RESOURCE_DIR";

// The resource folder. Errors are a short description of why it could not
// be found (a relative NOVRA_RESOURCE_DIR, an unreadable executable path);
// callers put their own sentence around it.
Result<std::filesystem::path> resource_folder();

}  // namespace novra
