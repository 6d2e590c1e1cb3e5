// The file store and the chat meeting the rest of the desktop: opening a
// stored file or a web address with the system's handler, showing a file in
// the file manager, the clipboard, saving a copy into Downloads, exporting a
// conversation as an HTML page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "result.hpp"

namespace novra::files {

// The largest HTML export, in bytes (20 MiB, included).
inline constexpr std::size_t kExportLimit = 20ull * 1024 * 1024;

// Opens a file of files/ or avatars/ with its associated program. Programs,
// scripts and other files that would run something are refused, and so is
// every file outside the store.
Status open_path_cmd(platform::Shell& shell, std::string_view path);

// Shows an existing file in the file manager.
Status reveal_file(platform::Shell& shell, std::string_view path);

// The address as the browser gets it: trimmed, parsed and normalised; only
// http and https with a host, and nothing left that could split or quote
// it. Errors start with "open_url: ".
Result<std::string> checked_web_url(std::string_view url);
// Opens a checked web address in the default browser.
Status open_url_cmd(platform::Shell& shell, std::string_view url);

// Puts text on the clipboard.
Status copy_text_cmd(platform::Shell& shell, std::string_view text);

// The user's Downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs when set,
// else ~/Downloads. Nothing when the profile folder is unknown.
std::optional<std::filesystem::path> downloads_folder();
// Copies an existing file into Downloads under `name` (sanitised) or its
// own name, never replacing a file there; gives the copy's path.
Result<std::string> save_to_downloads(std::string_view path, const std::optional<std::string>& name);

// Writes the page into files/ as "<time stamp>-<name>.html"; gives its path.
Result<std::string> export_chat(std::string_view name, std::string_view html);

}  // namespace novra::files
