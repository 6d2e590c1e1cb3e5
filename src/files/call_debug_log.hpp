// A plain text log apart from the application log, to which the window may
// append free lines while a call is being looked into: call-debug.log in
// the data folder (novra-call-debug.log in the working folder when there is
// no data folder). It only grows; lines keep their own line breaks.
#pragma once

#include <filesystem>
#include <string_view>

namespace novra::files {

// The file the lines go to.
std::filesystem::path call_debug_log_path();

// Appends "HH:MM:SS.mmm <line>\n". Every failure is ignored.
void call_debug_log(std::string_view line);

}  // namespace novra::files
