// Keeping what an account change would otherwise destroy: the previous
// person's conversations and agent list are moved (or copied) into a dated
// folder inside the data folder instead of being deleted, so nothing the
// user made is lost.
#pragma once

#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace novra::bridge {

// A new folder "<stem>-YYYYmmdd-HHMMSS" (with "-2", "-3" ... when taken) in
// the data folder.
Result<std::filesystem::path> make_set_aside_folder(std::string_view stem);

// "YYYYmmdd-HHMMSS" of the local time now.
std::string local_time_stamp();

}  // namespace novra::bridge
