#include "shell/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "shell/app_log.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "shell/whole_file.hpp"

namespace novra {

namespace fs = std::filesystem;

std::shared_mutex& state_files_lock() {
  static std::shared_mutex lock;
  return lock;
}

// ---------------------------------------------------------------------------
// File operations, each behind the test seam.

#ifdef NOVRA_TEST_HOOKS
namespace atomic_write_testing {
namespace {
FaultHook g_fault;
PauseHook g_pause;
}  // namespace
void set_hooks(FaultHook fault, PauseHook pause) {
  g_fault = std::move(fault);
  g_pause = std::move(pause);
}
}  // namespace atomic_write_testing
#endif

namespace {

#ifdef NOVRA_TEST_HOOKS
using atomic_write_testing::FileOp;
#define NOVRA_FAULT(op, path)                                                    \
  do {                                                                           \
    if (atomic_write_testing::g_fault)                                           \
      if (int injected_ = atomic_write_testing::g_fault(FileOp::op, (path)))     \
        return injected_;                                                        \
  } while (0)
#else
#define NOVRA_FAULT(op, path) \
  do {                        \
  } while (0)
#endif

void pause_ms(int ms) {
#ifdef NOVRA_TEST_HOOKS
  if (atomic_write_testing::g_pause) return atomic_write_testing::g_pause(ms);
#endif
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::atomic<std::uint64_t> g_temp_counter{0};
std::atomic<std::uint64_t> g_aside_counter{0};

int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Closes and reports a late error (some file systems report write-back
// failures only here).
int close_fd(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

// The temporary file: mode 0600 from the first moment, so its content is
// never readable by others, not even between creation and rename.
int write_temp(const fs::path& temp, std::string_view bytes) {
  NOVRA_FAULT(TempOpen, temp);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  auto fail_with = [&](int err) {
    ::close(fd);
    return err;
  };
  if (::fchmod(fd, 0600) != 0) return fail_with(errno);
  auto write_step = [&]() -> int {
    NOVRA_FAULT(TempWrite, temp);
    return write_all(fd, bytes);
  };
  if (int err = write_step()) return fail_with(err);
  // Without this flush a power loss after the rename can leave an empty or
  // partial target on common file systems.
  auto sync_step = [&]() -> int {
    NOVRA_FAULT(TempSync, temp);
    return sync_fd(fd);
  };
  if (int err = sync_step()) return fail_with(err);
  return close_fd(fd);
}

int in_place(const fs::path& target, std::string_view bytes) {
  NOVRA_FAULT(InPlaceOpen, target);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  auto step = [&]() -> int {
    auto write_step = [&]() -> int {
      NOVRA_FAULT(InPlaceWrite, target);
      return write_all(fd, bytes);
    };
    if (int err = write_step()) return err;
    NOVRA_FAULT(InPlaceSync, target);
    return sync_fd(fd);
  };
  if (int err = step()) {
    ::close(fd);
    return err;
  }
  return close_fd(fd);
}

#ifdef NOVRA_TEST_HOOKS
int rename_op(FileOp op, const fs::path& from, const fs::path& to) {
  if (atomic_write_testing::g_fault)
    if (int injected = atomic_write_testing::g_fault(op, from)) return injected;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}
#define RENAME(op, from, to) rename_op(FileOp::op, from, to)
#else
int rename_op(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }
#define RENAME(op, from, to) rename_op(from, to)
#endif

// Makes the rename itself durable; an error here cannot be mended, the new
// content is already in place.
int sync_dir_op(const fs::path& dir) {
  NOVRA_FAULT(DirSync, dir);
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = sync_fd(fd);
  ::close(fd);
  return err;
}

bool target_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The nearest thing to a read-only attribute: a file without owner write
// permission. It does not stop a rename here, but it stops the in-place write
// that may follow.
void clear_read_only(const fs::path& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
    ::chmod(target.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

// Errors that say the disk itself cannot take the data: writing in place
// would only truncate the old file and then fail the same way.
bool is_storage_failure(int err) { return err == ENOSPC || err == EDQUOT || err == EIO || err == EROFS; }

std::string single_line(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

std::string data_name(const fs::path& target) {
  std::string name = target.filename().native();
  if (!is_valid_utf8(name)) return "данные";
  if (name == "prefs.json" || name == "config.json") return "настройки";
  if (name == "agents.json") return "список агентов";
  if (name == "session.json") return "вход в аккаунт";
  if (name.ends_with(".json") && target.parent_path().filename() == "history") return "переписку";
  return "данные";
}

}  // namespace

// ---------------------------------------------------------------------------

std::string save_failure_message(const fs::path& target, int err) {
  std::string what = data_name(target);
  std::string where = path_text(target);
  if (err == EACCES || err == EPERM) {
    std::string advice =
        target.filename() == "session.json"
            ? "Закройте NOVRA полностью, включая значок у часов, удалите этот файл и запустите приложение заново — "
              "вход нужно будет выполнить ещё раз."
            : "Закройте программу, которая держит файл (антивирус, облачную синхронизацию), и повторите. Сам файл НЕ "
              "удаляйте — в нём ваши данные.";
    return "Не удалось сохранить " + what + " (" + where + "): система отказала в доступе.\n" +
           "Обычно файл держит другая программа или он создан другим пользователем системы — так бывает после "
           "запуска приложения через sudo.\n" +
           advice;
  }
  return "Не удалось сохранить " + what + " (" + where + "): " + os_error_text(err);
}

void restrict_file_acl(const fs::path& path) { ::chmod(path.c_str(), 0600); }

Status write_file_in_place(const fs::path& target, std::string_view bytes) {
  if (int err = in_place(target, bytes)) return fail(os_error_text(err));
  return {};
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path dir = target.parent_path();
  const std::string raw_name = target.filename().native();
  const std::string pid = std::to_string(::getpid());
  // Temporary files are never repaired, so a stand-in name is harmless there.
  const std::string temp_name = raw_name.empty() || !is_valid_utf8(raw_name) ? "file" : raw_name;
  const fs::path temp = dir / (temp_name + ".tmp-" + pid + "-" + std::to_string(g_temp_counter.fetch_add(1)));
  const std::string target_text = path_text(target);

  if (int e0 = write_temp(temp, bytes)) {
    // A partial temporary file is of no use to anyone.
    ::unlink(temp.c_str());
    if (is_storage_failure(e0) || !target_exists(target)) return fail(save_failure_message(target, e0));
    int e_in_place;
    {
      std::unique_lock exclusive(state_files_lock());
      e_in_place = in_place(target, bytes);
    }
    if (e_in_place) return fail(save_failure_message(target, e0));
    restrict_file_acl(target);
    app_log("state", target_text + ": черновик создать не удалось, записан напрямую");
    return {};
  }

  // Rename attempts: two at once (clearing a read-only mark between them),
  // then pauses of 40, 80 and 160 ms for a program that holds the file.
  int err = 0;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (attempt == 2) clear_read_only(target);
    if (attempt >= 3) pause_ms(40 << (attempt - 3));
    err = RENAME(Rename, temp, target);
    if (err == 0) {
      sync_dir_op(dir);
      return {};
    }
  }

  std::unique_lock exclusive(state_files_lock());
  const fs::path aside =
      dir / (raw_name + ".zamena-" + pid + "-" + std::to_string(g_aside_counter.fetch_add(1)));
  if (RENAME(AsideRename, target, aside) == 0) {
    int e2 = RENAME(PlaceRename, temp, target);
    if (e2 == 0) {
      sync_dir_op(dir);
      ::unlink(aside.c_str());
      app_log("state", target_text + ": заменён через откладывание прежнего файла");
      return {};
    }
    if (RENAME(RestoreRename, aside, target) != 0)
      app_log("state", target_text + ": вернуть прежний файл не удалось, он лежит в " + path_text(aside));
    err = e2;
  }

  if (target_exists(target)) {
    int e3 = in_place(target, bytes);
    if (e3 == 0) {
      restrict_file_acl(target);
      ::unlink(temp.c_str());
      app_log("state", target_text + ": записан поверх без атомарности — файл держит другая программа");
      return {};
    }
    err = e3;
  }

  // The target is missing, or an in-place write may have truncated it: the
  // temporary file holds the only whole copy of the new data, so it stays.
  // Read-only marks it as kept on purpose: the start-up clean-up removes the
  // temporaries of writers that are gone, but never this one.
  ::chmod(temp.c_str(), 0400);
  std::string message = save_failure_message(target, err);
  app_log("state", "НЕ СОХРАНЕНО: " + single_line(message));
  exclusive.unlock();
  return fail(message + "\nНовые данные лежат рядом, в файле " + path_text(temp) +
              " — не удаляйте его, из него всё восстанавливается.");
}

Result<std::optional<std::string>> read_state_file(const fs::path& path, size_t spare) {
  std::shared_lock shared(state_files_lock());
  // Not through a link: the writer replaces a link rather than writing
  // where it points, and a link planted beside the state files must not
  // make a file from elsewhere read (and shown) as one of them.
  auto bytes = read_file_bytes(path, kNoReadLimit, /*follow_links=*/false, spare);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<std::string>();
    return fail(os_error_text(bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// ---------------------------------------------------------------------------
// Start-up repair.

namespace {

// A name the writer gives its own files: "<name><mark><pid>-<n>" with
// decimal pid and n, where mark is ".zamena-" (set aside) or ".tmp-"
// (temporary). Nothing for every other name, so a user's "отчёт.zamena-1.pdf"
// is never taken for one.
struct WriterFileName {
  std::string target;  // <name>
  std::string pid;     // decimal digits
};

std::optional<WriterFileName> writer_file_name(std::string_view name, std::string_view mark) {
  size_t at = name.rfind(mark);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + mark.size());
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto all_digits = [](std::string_view s) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1))) return std::nullopt;
  return WriterFileName{std::string(name.substr(0, at)), std::string(rest.substr(0, dash))};
}

bool lexists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Calls `on_file(folder, name, stat)` for every regular file of `folder` and
// of its folders down to depth 3; `skip(folder, depth)` leaves a folder out.
// lstat throughout: a link is neither descended into nor handed on,
// wherever it points.
template <typename OnFile, typename Skip>
void walk_regular_files(const fs::path& folder, int depth, const OnFile& on_file, const Skip& skip) {
  if (depth > 3 || skip(folder, depth)) return;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);

  for (const auto& name : names) {
    fs::path entry = folder / name;
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk_regular_files(entry, depth + 1, on_file, skip);
    } else if (S_ISREG(st.st_mode)) {
      on_file(folder, name, st);
    }
  }
}

// Whether the process of a decimal pid is certainly gone. A pid that is
// alive, belongs to another user (EPERM) or cannot be a pid at all counts
// as not gone: a temporary is only removed when its writer cannot come back
// to rename it.
bool writer_gone(const std::string& pid_text) {
  if (pid_text.size() > 9) return false;
  long pid = std::stol(pid_text);
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

void recover_interrupted_writes(const fs::path& folder, int depth) {
  auto repair = [](const fs::path& dir, const std::string& name, const struct stat&) {
    auto aside = writer_file_name(name, ".zamena-");
    if (!aside) return;
    fs::path entry = dir / name;
    fs::path target = dir / aside->target;
    if (!lexists(target)) {
      if (::rename(entry.c_str(), target.c_str()) == 0) {
        app_log("state", path_text(target) + ": восстановлен из отложенной копии после аварии");
      } else {
        int err = errno;
        app_log("state", path_text(target) + ": не удалось вернуть на место (" + os_error_text(err) + ")");
      }
    } else {
      ::unlink(entry.c_str());
    }
  };
  walk_regular_files(folder, depth, repair, [](const fs::path&, int) { return false; });
}

void remove_abandoned_temporaries(const fs::path& folder, int depth) {
  auto sweep = [](const fs::path& dir, const std::string& name, const struct stat& st) {
    auto temp = writer_file_name(name, ".tmp-");
    // Without owner write permission: a copy kept on purpose, named in a
    // failed save's message.
    if (!temp || !(st.st_mode & S_IWUSR) || !writer_gone(temp->pid)) return;
    ::unlink((dir / name).c_str());
  };
  // The store keeps the user's files under names of the user's choosing.
  auto user_files = [depth](const fs::path& dir, int level) {
    return level == depth + 1 && dir.filename() == "files";
  };
  walk_regular_files(folder, depth, sweep, user_files);
}

void recover_data_folder() {
  auto dir = data_dir();
  if (!dir) return;
  recover_interrupted_writes(*dir, 0);
  // Only after the repair: what it put back is decided by then, and no
  // temporary is needed for it.
  remove_abandoned_temporaries(*dir, 0);
}

}  // namespace novra
