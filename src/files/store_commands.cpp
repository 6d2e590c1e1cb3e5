/*
 * Carries out the window's file-store commands on top of the store's helpers. A picked file is
 * Base64-decoded or taken raw and goes to files_store_attachment. A dropped file must match the
 * drop record before it is copied under a new time-stamped name. Listing reads files/ directly,
 * and deleting compares canonical paths before removing anything.
 */
#include "files/store_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "files/base64.hpp"
#include "files/drops.hpp"
#include "files/store.hpp"
#include "shell/helpers.hpp"

namespace novra::files {

namespace fs = std::filesystem;

namespace {

// Whole seconds since the Unix epoch, taken through the system clock; a time before the epoch
// gives 0 instead of wrapping round as an unsigned value.
std::uint64_t modified_seconds(const fs::file_time_type& t) {
  auto sys = fs::file_time_type::clock::to_sys(t);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// A file whose name starts with any of these prefixes is hidden from the listing.
bool is_speech_temporary(std::string_view name) {
  return name.starts_with("tts-") || name.starts_with("rec-") || name.starts_with("whisper-");
}

}  // namespace

Result<model::Attachment> save_file(std::string_view data_base64, std::string_view name) {
  std::string bytes = TRY(decode_base64_payload(data_base64));
  return files_store_attachment(bytes, name);
}

Result<model::Attachment> save_file_raw(std::string_view bytes, std::string_view name) {
  return files_store_attachment(bytes, name);
}

Result<model::Attachment> attach_file_from_path(std::string_view path) {
  // The drop record is checked before the file itself, so a path that did not arrive by a drop is
  // refused even when it names a real file.
  if (!take_dropped_path(path)) return fail("Этот файл не перетаскивали в окно");
  fs::path source = TRY(files_check_is_file(path));
  std::string name = path_text(source.filename());
  if (source.filename().empty()) return fail("У файла нет имени");
  fs::path dir = TRY(files_dir());
  // If this name exists by the time of the copy, copy_to_new_file takes the next free one; the
  // Attachment keeps the unsanitised name.
  auto stored = copy_to_new_file(source, dir / (timestamp_file_stem() + "-" + sanitize_file_name(name)));
  if (!stored) return fail("Не удалось прикрепить файл: " + os_error_text(stored.error()));
  return attachment_for_stored(*stored, name);
}

Result<std::vector<model::FileEntry>> list_files() {
  fs::path dir = TRY(files_dir());
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("Не удалось прочитать files/: " + os_error_text(ec.value()));
  std::vector<model::FileEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name) || name.starts_with(".") || is_speech_temporary(name)) continue;
    std::error_code st_ec;
    // status() follows links, so a link to a file lists as that file.
    if (!fs::is_regular_file(entry.status(st_ec)) || st_ec) continue;
    // An entry whose size or time cannot be read is skipped; the rest of the list is still
    // returned.
    auto size = fs::file_size(entry.path(), st_ec);
    if (st_ec) continue;
    auto when = fs::last_write_time(entry.path(), st_ec);
    if (st_ec) continue;
    std::string ext = type_extension(name);
    model::FileEntry f;
    f.name = name;
    f.path = path_text(entry.path());
    f.mime = std::string(mime_for_extension(ext));
    f.kind = std::string(attachment_kind_for_mime(ext, f.mime));
    f.sizeBytes = size;
    f.modifiedTs = modified_seconds(when);
    out.push_back(std::move(f));
  }
  // Newest first, with files of equal seconds keeping directory order: times 10, 30, 20 list as
  // 30, 20, 10.
  std::stable_sort(out.begin(), out.end(),
                   [](const model::FileEntry& a, const model::FileEntry& b) { return a.modifiedTs > b.modifiedTs; });
  return out;
}

Status delete_file(std::string_view path) {
  fs::path dir = TRY(files_dir());
  std::error_code ec;
  fs::path store = fs::canonical(dir, ec);
  if (ec) return fail("files_dir: " + os_error_text(ec.value()));
  fs::path real = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return fail("Файл не найден: " + os_error_text(ec.value()));
  // The folder itself is refused too. real is the resolved target, so a link in files/ that names
  // a file outside is refused, and unlink removes the target, not the link.
  if (real == store || !path_within(real, store)) return fail("Недопустимый путь (вне хранилища файлов)");
  if (::unlink(real.c_str()) != 0) return fail("Не удалось удалить: " + os_error_text(errno));
  return {};
}

Result<std::string> read_file_base64_command(std::string_view path) {
  return read_file_base64(path, kReadFileCommandLimit);
}

}  // namespace novra::files
