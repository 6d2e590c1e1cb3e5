// Saving a file of the office (a mail attachment the bridge keeps under a
// file id) into the user's Downloads folder.
//
// What a caller can rely on:
// - a malformed file id is refused before anything is sent;
// - at most 25 MiB are accepted; a longer answer is cut off after one byte
//   more and refused, so memory stays bounded whatever the bridge sends;
// - the bytes are first written whole to a hidden file beside the target
//   and only then given the chosen name, by a link that never replaces an
//   existing file: a failed or broken download leaves nothing under the
//   chosen name, and two saves of one name keep both files;
// - the session token goes only to the signed-in bridge, the owner key only
//   to the own bridge on loopback; neither follows a redirect elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace novra::office {

inline constexpr std::size_t kOfficeFileLimit = 26'214'400;  // 25 MiB

// 12 lower-case hex digits, "-", and a plain name (14 to 220 bytes).
bool office_file_id_valid(std::string_view file_id);

// Downloads the file and gives the saved file's full path.
Result<std::string> office_file_save(const std::string& file_id, const std::optional<std::string>& name);

// Writes `bytes` into `folder` under `name`, or under the next free name
// when that one is taken (see files_unique_name); gives the path used.
// Errors are the system's text.
Result<std::filesystem::path> write_new_file_in(const std::filesystem::path& folder, std::string_view name,
                                                std::string_view bytes);

}  // namespace novra::office
