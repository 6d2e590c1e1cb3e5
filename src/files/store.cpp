#include "files/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "files/base64.hpp"
#include "model/unicode.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "shell/whole_file.hpp"
#include "turns/reply_files.hpp"
#include "turns/text.hpp"

namespace novra::files {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}
DurationProbe& probe_slot() {
  static DurationProbe probe;
  return probe;
}

std::optional<std::uint64_t> probe_duration(const fs::path& file) {
  DurationProbe probe;
  {
    std::lock_guard lock(probe_mutex());
    probe = probe_slot();
  }
  if (!probe) return std::nullopt;
  return probe(file);
}

std::string too_big_for_agent() {
  return "Файл слишком большой: агенту можно отправить файл до " + std::to_string(kStoreFileLimit / kMiB) + " МБ.";
}

// The part of a name after its last "/" or "\" (what the user calls it).
std::string_view last_name_part(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates a new file for a store whose wanted target is `wanted`: never
// opens an existing file, so two stores that chose the same stamped name
// (same name, same millisecond) both keep their content. Gives the open
// descriptor and the path used, or the errno of the failure.
struct NewFile {
  int fd = -1;
  fs::path path;
};
std::expected<NewFile, int> create_new_file(const fs::path& wanted) {
  fs::path target = wanted;
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return NewFile{fd, target};
    if (errno != EEXIST) return std::unexpected(errno);
    target = files_unique_name(wanted.parent_path(), wanted.filename().string());
  }
  return std::unexpected(EEXIST);
}

// The stored name of an incoming file.
fs::path stamped_target(const fs::path& dir, std::string_view name) {
  return dir / (timestamp_file_stem() + "-" + sanitize_file_name(name));
}

}  // namespace

Result<fs::path> files_dir() {
  fs::path base = TRY(data_dir());
  return ensure_dir(base / "files", "files/");
}

Result<fs::path> avatars_dir() {
  fs::path base = TRY(data_dir());
  return ensure_dir(base / "avatars", "avatars/");
}

std::string sanitize_file_name(std::string_view name) {
  std::string out = model::drop_bidi_controls(name);
  for (char& c : out)
    if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
  return out;
}

fs::path files_unique_name(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::path first = folder / std::string(name);
  // A dangling link counts as taken: writing through it would land elsewhere.
  if (fs::symlink_status(first, ec).type() == fs::file_type::not_found) return first;
  fs::path as_path{std::string(name)};
  std::string stem = as_path.stem().string();
  std::string ext = as_path.extension().string();  // with its dot, "" when none
  if (stem.empty() || !is_valid_utf8(stem)) stem = std::string(name), ext.clear();
  if (!is_valid_utf8(ext)) ext.clear();
  for (int n = 1; n <= 9999; ++n) {
    fs::path candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
  }
  return folder / (timestamp_file_stem() + "-" + std::string(name));
}

Result<fs::path> files_check_is_file(std::string_view path) {
  struct stat st {};
  std::string p(path);
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return fail("Файл не найден: " + p);
  if (S_ISDIR(st.st_mode)) return fail("Это не файл: " + p);
  return fs::path(p);
}

std::string type_extension(std::string_view name) {
  std::string_view last = name;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view ext = last.substr(dot + 1);
  if (!is_valid_utf8(ext)) return "";
  return turns::lower_text(ext);
}

model::Attachment attachment_for_stored(const fs::path& stored, std::string_view name) {
  std::string ext = type_extension(name);
  model::Attachment a;
  a.mime = std::string(mime_for_extension(ext));
  a.kind = std::string(attachment_kind_for_mime(ext, a.mime));
  a.path = path_text(stored);
  a.name = std::string(name);
  if (a.kind == "audio") a.durationMs = probe_duration(stored);
  return a;
}

Result<model::Attachment> files_store_attachment(std::string_view content, std::string_view name) {
  if (!turns::has_known_file_extension(name))
    return fail("Такой тип файла приложить нельзя: " + std::string(last_name_part(name)));
  if (content.size() > kStoreFileLimit) return fail(too_big_for_agent());
  fs::path dir = TRY(files_dir());
  auto file = create_new_file(stamped_target(dir, name));
  if (!file) return fail("Не удалось записать файл: " + os_error_text(file.error()));
  bool ok = write_all(file->fd, content);
  int err = errno;
  if (::close(file->fd) != 0 && ok) ok = false, err = errno;
  if (!ok) {
    ::unlink(file->path.c_str());  // a half-written file is no attachment
    return fail("Не удалось записать файл: " + os_error_text(err));
  }
  return attachment_for_stored(file->path, name);
}

std::expected<void, int> write_whole_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  bool ok = write_all(fd, bytes);
  int err = errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (!ok) {
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::expected<fs::path, int> copy_to_new_file(const fs::path& source_path, const fs::path& wanted) {
  int source = ::open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return std::unexpected(errno);
  // Only regular files are copied: a device or a pipe named by the window
  // (/dev/zero) would never end and fill the disk.
  struct stat st {};
  int bad = ::fstat(source, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (bad) {
    ::close(source);
    return std::unexpected(bad);
  }
  auto file = create_new_file(wanted);
  if (!file) {
    ::close(source);
    return std::unexpected(file.error());
  }
  int out = file->fd;
  const fs::path target = file->path;
  std::string buffer(1 << 20, '\0');
  int err = 0;
  for (;;) {
    ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      ssize_t w = ::write(out, chunk.data(), chunk.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      chunk.remove_prefix(static_cast<std::size_t>(w));
    }
    if (err) break;
  }
  ::close(source);
  if (::close(out) != 0 && !err) err = errno;
  if (err) {
    ::unlink(target.c_str());
    return std::unexpected(err);
  }
  return target;
}

std::string file_read_error(int errno_value) { return "Не удалось прочитать файл: " + os_error_text(errno_value); }

bool path_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // a trailing "/"
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  return true;
}

Result<fs::path> stored_file_path(std::string_view path) {
  std::error_code ec;
  fs::path files = fs::canonical(TRY(files_dir()), ec);
  if (ec) return fail("files_dir: " + os_error_text(ec.value()));
  fs::path avatars = fs::canonical(TRY(avatars_dir()), ec);
  if (ec) return fail("avatars_dir: " + os_error_text(ec.value()));
  fs::path real = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return fail(file_read_error(ec.value()));
  if (!path_within(real, files) && !path_within(real, avatars)) return fail("Доступ к файлу запрещён");
  // A hard link looks like any file of the store, so its place proves
  // nothing: one planted in files/ would carry any file of the user past the
  // check above. The store only ever makes files of its own (one link each),
  // so a regular file with a second link came from outside. Asked of the
  // opened file, without following a link put in its place meanwhile.
  int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno == ELOOP ? std::string("Доступ к файлу запрещён") : file_read_error(errno));
  struct stat st {};
  int err = ::fstat(fd, &st) == 0 ? 0 : errno;
  ::close(fd);
  if (err) return fail(file_read_error(err));
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return fail("Доступ к файлу запрещён");
  return real;
}

void install_attachment_check() { turns::set_store_check(stored_file_path); }

Result<std::string> read_file_base64(std::string_view path, std::uint64_t limit) {
  fs::path real = TRY(stored_file_path(path));

  // Read to the end; a file that grew past the limit meanwhile is refused.
  auto bytes = read_file_bytes(real, limit);
  if (!bytes && bytes.error() == EFBIG)
    return fail(limit >= kStoreFileLimit ? too_big_for_agent()
                                         : "Файл слишком большой (>" + std::to_string(limit / kMiB) + " МБ)");
  if (!bytes) return fail(file_read_error(bytes.error()));
  return base64_encode(*bytes);
}

void set_duration_probe(DurationProbe probe) {
  std::lock_guard lock(probe_mutex());
  probe_slot() = std::move(probe);
}

}  // namespace novra::files
