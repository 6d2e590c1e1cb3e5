// The per-user data folder ".novra-agents" in the profile folder, where every
// file the application keeps for the user lives.
//
// What callers can rely on:
// - Every resolver below lands in the same folder: the profile folder comes
//   from the operating system ($HOME when absolute, else the user database)
//   and only when that gives nothing from USERPROFILE (or HOME, USERPROFILE
//   for the app-data and support resolvers); environment values count only
//   when they are absolute UTF-8 paths, so the folder is never relative to
//   the working folder.
// - Nothing is cached: each call resolves again and, where it creates, asks
//   the file system again. Concurrent calls are harmless.
// - Folders this module creates get mode 0700 (only the user can look in).
// - None of these functions logs; errors are complete Russian sentences.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace novra {

// The folder's name inside the profile folder.
inline constexpr std::string_view kDataFolderName = ".novra-agents";

// Creates `path` and every missing parent (mode 0700); an existing folder is
// success. On failure: "Не удалось создать {display_name}: {cause}". Callers
// pass the folder's own short name ("history/", "files/", ...) as display name.
Result<std::filesystem::path> ensure_dir(const std::filesystem::path& path, std::string_view display_name);

// The data folder, created when missing; the most used entry. Errors name
// ".novra-agents", or are the profile-folder text of home_dir.
Result<std::filesystem::path> data_dir();

// data_dir as UTF-8 text (invalid bytes become U+FFFD), or "" on any failure.
// Never fails; used as a key of process-wide tables.
std::string data_path();

// The data folder, created when missing; errors name the full path. Used by
// config.json and the application log.
Result<std::filesystem::path> ensure_data_dir();

// As ensure_data_dir; used by the PIN lock, the device id, the phone-access
// stores and the bridge QR code.
Result<std::filesystem::path> ensure_app_data_dir();

// As ensure_data_dir; used by support requests.
Result<std::filesystem::path> support_data_dir();

}  // namespace novra
