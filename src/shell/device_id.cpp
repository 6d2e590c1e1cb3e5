#include "shell/device_id.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "model/unicode.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "shell/pin_hash.hpp"
#include "shell/private_file.hpp"
#include "shell/whole_file.hpp"

namespace novra {
namespace {

constexpr const char* kFileName = "device_id";

std::mutex& device_id_mutex() {
  static std::mutex m;
  return m;
}

std::string new_id() {
  std::string hex = random_token_hex(16);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

// The stored id; "" when the file is missing or blank.
Result<std::string> read_id(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return fail("Чтение device_id: " + os_error_text(errno));
  }
  auto text = read_whole_file(path);
  if (!text) return fail("Чтение device_id: " + text.error());
  if (!is_valid_utf8(*text)) return fail("Чтение device_id: файл не в кодировке UTF-8");
  return std::string(model::trim_unicode(*text));
}

// Holds an exclusive lock on the data folder itself, shared with every
// process of this user: no extra file is needed, and the lock goes away with
// the process if it dies.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<std::string> device_id() {
  auto dir = TRY(ensure_app_data_dir());
  auto path = dir / kFileName;
  // The id is put in place whole by a rename, so a file that holds one can
  // be read without the locks: every bridge request asks for the id, and
  // they must not queue behind each other for it.
  if (auto known = read_id(path); known && !known->empty()) return *known;
  // The first call draws an id; every caller racing with it, in this process
  // or another, must get that same id, so the read and the store are one
  // step under the lock. (Without it, a folder that cannot be opened still
  // works, only unserialised.)
  std::lock_guard lock(device_id_mutex());
  FolderLock folder_lock(dir);

  std::string stored = TRY(read_id(path));
  if (!stored.empty()) return stored;

  std::string id = new_id();
  auto replaced = replace_private_file(path, id, "tmp");
  if (!replaced) return fail("Запись device_id: " + replaced.error().cause);
  return id;
}

}  // namespace novra
