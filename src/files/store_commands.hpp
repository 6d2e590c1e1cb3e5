// The window's commands on the file store: storing a picked or dropped
// file, listing the store, deleting from it and reading a file back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/message.hpp"
#include "model/result_records.hpp"
#include "result.hpp"

namespace novra::files {

// A file picked in the window, as Base64 or a whole data URL.
Result<model::Attachment> save_file(std::string_view data_base64, std::string_view name);
// A large file sent as the raw request body; `name` is already decoded.
Result<model::Attachment> save_file_raw(std::string_view bytes, std::string_view name);
// A file dropped onto the window, copied into the store by its path. Only a
// path dropped within the last 60 s is taken, once per drop.
Result<model::Attachment> attach_file_from_path(std::string_view path);

// The user's files of the store, newest first (speech temporaries, hidden
// files and folders left out).
Result<std::vector<model::FileEntry>> list_files();
// Removes one file of files/ (never anything outside it, avatars/ included).
Status delete_file(std::string_view path);
// read_file_base64 with the window's 64 MiB limit.
Result<std::string> read_file_base64_command(std::string_view path);

}  // namespace novra::files
