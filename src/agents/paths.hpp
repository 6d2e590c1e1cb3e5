// Where subsystem 5 keeps and finds things: the data folder and the user's
// profile folder.
#pragma once

#include <filesystem>
#include <optional>

#include "result.hpp"

namespace novra::agents {

// The data folder ".novra-agents" in the profile folder, created when
// missing.
Result<std::filesystem::path> data_folder();

// The user's profile folder: HOME, else the account's home from the user
// database; nullopt when neither is known.
std::optional<std::filesystem::path> profile_folder();

}  // namespace novra::agents
