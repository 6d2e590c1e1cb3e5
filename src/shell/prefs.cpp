/*
 * Keeps the front end's preferences as one JSON file in the user's data folder, working out its
 * path from the home folder on each call. A read gives the default object when the file is absent
 * or blank, and otherwise requires UTF-8 and parsable JSON. A write creates the folder chain,
 * serialises the value and passes the text to the whole-file replacement helper, then narrows the
 * file's access list.
 */
#include "shell/prefs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "model/json_reader.hpp"
#include "model/json_writer.hpp"
#include "model/unicode.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "shell/private_file.hpp"
#include "shell/whole_file.hpp"

namespace novra {
namespace {

// A function-local static, so the mutex exists before its first use whatever the static
// initialisation order; only writes take it, and reads run without it.
std::mutex& prefs_mutex() {
  static std::mutex m;
  return m;
}

nlohmann::json default_prefs() {
  return {{"folders", nlohmann::json::array()}, {"hidden", nlohmann::json::array()}};
}

// mkdir -p with mode 0700 for every folder it creates.
Status make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    // Tries each prefix in turn, so for /a/b it tries /, /a and /a/b. EEXIST counts as success,
    // and a folder that already exists keeps its own mode.
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail(os_error_text(errno));
  }
  struct stat st;
  // EEXIST is also returned when a plain file stands at the path, so this stat confirms that the
  // last component is really a directory.
  if (::stat(dir.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  return {};
}

}  // namespace

Result<std::filesystem::path> local_prefs_path() {
  auto home = TRY(home_dir());
  return home / std::string(kDataFolderName) / "prefs.json";
}

Result<nlohmann::json> local_prefs_read() {
  auto path = TRY(local_prefs_path());
  struct stat st;
  // Any stat failure, not only a missing file, counts as nothing stored and gives the defaults.
  if (::stat(path.c_str(), &st) != 0) return default_prefs();
  auto text = read_whole_file(path);
  if (!text) return fail("Не удалось прочитать prefs.json: " + text.error());
  if (!is_valid_utf8(*text)) return fail("Не удалось прочитать prefs.json: файл не в кодировке UTF-8");
  // A file that trims to nothing is treated like a missing one, not as a parse error.
  if (model::trim_unicode(*text).empty()) return default_prefs();
  auto parsed = model::parse_json(*text);
  if (!parsed) return fail("Ошибка разбора prefs.json: " + parsed.error());
  return parsed;
}

Status local_prefs_write(const nlohmann::json& prefs) {
  auto path = TRY(local_prefs_path());
  if (auto made = make_private_dirs(path.parent_path()); !made)
    return fail("Создание каталога: " + made.error());
  // The application's one writer: keys in byte order, two-space indent. It
  // cannot fail (bad UTF-8 becomes U+FFFD), so there is no serialisation error.
  const std::string text = model::write_json(prefs, model::Style::pretty);
  // The lock lasts to the end of the function, so it covers both the rename and the access-list
  // change; the folder and the text are prepared before it is taken.
  std::lock_guard lock(prefs_mutex());
  auto replaced = replace_private_file(path, text, "json.tmp");
  if (!replaced) {
    const auto& e = replaced.error();
    return fail((e.step == ReplaceStep::Write ? "Запись prefs: " : "Переименование prefs: ") + e.cause);
  }
  restrict_file_acl(path);
  return {};
}

}  // namespace novra
