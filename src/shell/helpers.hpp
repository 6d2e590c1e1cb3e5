// Small pure helpers shared by every part of the application: the user's
// profile folder, MIME types and attachment kinds, local-time texts, and the
// wording of operating-system errors inside user-facing texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "model/percent_encoding.hpp"
#include "model/unicode.hpp"
#include "result.hpp"

namespace novra {

// The error text of every profile-folder lookup that finds nothing.
inline constexpr std::string_view kNoHomeText = "Не удалось определить домашнюю директорию";

// The current user's profile folder from the operating system: $HOME when it
// is set, non-empty and absolute, else the home folder of the effective
// user's passwd entry. Empty when neither gives an absolute folder.
// Reads the environment and the user database on every call.
std::filesystem::path os_profile_dir();

// The profile folder: `os_profile_dir`, else the environment variable
// USERPROFILE when it holds an absolute path in valid UTF-8; otherwise
// kNoHomeText. Never relative, so data never lands in the working folder.
Result<std::filesystem::path> home_dir();

// MIME type of a file extension given without the dot, compared exactly
// (callers lower-case first): "png" → "image/png"; unknown or empty →
// "application/octet-stream".
std::string_view mime_for_extension(std::string_view extension);

// "image", "audio" or "document" for an attachment, from its extension (as
// for mime_for_extension) and its MIME type. Image rules win over audio rules.
std::string_view attachment_kind_for_mime(std::string_view extension, std::string_view mime);

// The current local time as "%Y-%m-%d %H:%M", e.g. "2026-03-14 09:26": the
// time stamp of chat messages.
std::string format_local_time();

// The current local time as "%Y%m%d-%H%M%S-" plus three digits of
// milliseconds, e.g. "20260314-092653-041": a stem for unique file names.
std::string timestamp_file_stem();

// The current local time as "%Y-%m-%dT%H:%M:%S%z", e.g.
// "2026-03-14T09:26:53+0300": the time stamp of log lines.
std::string log_time_stamp();

// An operating-system error as users see it inside texts:
// "No such file or directory (os error 2)".
std::string os_error_text(int errno_value);

// UTF-8 checks and lossy decoding follow the one text rule (model/unicode.hpp).
using model::is_valid_utf8;
using model::lossy_utf8;

// A path as UTF-8 text for messages and logs (see lossy_utf8).
std::string path_text(const std::filesystem::path& path);

// URL pieces are encoded by the model's one rule.
using model::percent_encode;

}  // namespace novra
