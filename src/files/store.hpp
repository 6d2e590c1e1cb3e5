// The file store: files/ in the data folder, where every file the user
// attaches to a chat lies, and avatars/ beside it for agent pictures.
//
// What callers can rely on:
// - Both folders are created (mode 0700) on every call of their getter.
// - A stored file gets a name of its own ("<local time stamp>-<sanitised
//   name>") that never replaces another stored file, even when two stores of
//   one name meet in the same millisecond; the name the user knows survives
//   only in the Attachment record.
// - A store that fails leaves no partial file behind.
// - Reads through the window (read_file_base64) only reach files that really
//   lie inside files/ or avatars/ once links and ".." are resolved.
// Nothing here logs; errors are complete Russian texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/message.hpp"
#include "result.hpp"

namespace novra::files {

// The largest file the store takes in, and that may be sent to an agent.
inline constexpr std::uint64_t kStoreFileLimit = 200ull * 1024 * 1024;
// The largest file the window may read back through read_file_base64.
inline constexpr std::uint64_t kReadFileCommandLimit = 64ull * 1024 * 1024;

// files/ and avatars/, created. Errors: the data folder's text, or
// "Не удалось создать files/: {cause}" (avatars/ alike).
Result<std::filesystem::path> files_dir();
Result<std::filesystem::path> avatars_dir();

// The name with "/", ":", "\" and NUL each replaced by "_" and the
// bidirectional controls dropped (model::drop_bidi_controls); everything
// else (letters of any script, spaces, dots) stays: "a/b.txt" gives
// "a_b.txt".
std::string sanitize_file_name(std::string_view name);

// A path in `folder` that names nothing yet: the name itself, else
// "stem (1).ext", "stem (2).ext" … up to 9999, else "<time stamp>-name".
// Never fails.
std::filesystem::path files_unique_name(const std::filesystem::path& folder, std::string_view name);

// The path when it names an existing file (links followed). Errors:
// "Файл не найден: {path}", "Это не файл: {path}".
Result<std::filesystem::path> files_check_is_file(std::string_view path);

// The extension of a name for its type: the text after the last dot of the
// last path component, lower-cased; empty when there is none (".env" has
// none) or it is not valid UTF-8.
std::string type_extension(std::string_view name);

// Stores bytes received from the window under a new name in files/ and
// gives their Attachment. Errors: "Такой тип файла приложить нельзя: {name}",
// "Файл слишком большой: агенту можно отправить файл до 200 МБ.", the
// folder's error, "Не удалось записать файл: {cause}".
Result<model::Attachment> files_store_attachment(std::string_view content, std::string_view name);

// The Attachment of a file already in the store: kind and mime from the
// extension of `name`, durationMs from the duration probe for audio.
model::Attachment attachment_for_stored(const std::filesystem::path& stored, std::string_view name);

// The Base64 text of a file inside files/ or avatars/ of at most `limit`
// bytes. Errors: "files_dir: {}", "avatars_dir: {}", "Не удалось прочитать
// файл: {}", "Доступ к файлу запрещён", "Файл слишком большой (>{} МБ)"
// (limits below 200 MiB) or the 200 MB sentence.
Result<std::string> read_file_base64(std::string_view path, std::uint64_t limit);

// Writes the whole file, creating or replacing it (mode 0600 when new). On
// failure the file is removed and the errno given.
std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Copies a file into a new file at `wanted`, or at the next free name of
// files_unique_name when that exists by then (an existing file is never
// replaced). A partial copy is removed on failure. The path used, or errno.
std::expected<std::filesystem::path, int> copy_to_new_file(const std::filesystem::path& source,
                                                           const std::filesystem::path& wanted);

// "Не удалось прочитать файл: {cause}".
std::string file_read_error(int errno_value);

// True when `path` is `folder` or lies under it, compared component by
// component (both should be canonical).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The canonical path of `path` (links and ".." resolved) when it lies inside
// files/ or avatars/: the only files the window may read or copy out.
// Errors: "files_dir: {}", "avatars_dir: {}" (or the getters' own),
// "Не удалось прочитать файл: {}", "Доступ к файлу запрещён".
// A regular file with more than one link (a hard link made outside the
// store) is refused like a file outside it.
Result<std::filesystem::path> stored_file_path(std::string_view path);

// Hands stored_file_path to the turns as the check of every attachment
// they send (start-up).
void install_attachment_check();

// The length of an audio file in milliseconds, or nothing. The speech code
// installs the real probe at start-up; without one audio attachments carry
// no duration.
using DurationProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
void set_duration_probe(DurationProbe probe);

}  // namespace novra::files
