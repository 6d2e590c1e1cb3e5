/*
 * Reads, repairs and stores config.json in the data folder, every step under one recursive lock.
 * get_config gives the defaults whenever the folder or file cannot be used, writes them only when
 * the file is absent, and renames an unparsable file aside before writing them. save_into
 * serialises the record, passes it to replace_private_file and prefixes each failure by its step.
 * update_config and set_config call get_config and save_config while already holding the lock,
 * which the recursion allows.
 */
#include "shell/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <mutex>

#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "shell/private_file.hpp"
#include "shell/whole_file.hpp"

namespace novra {
namespace {

constexpr const char* kFileName = "config.json";

// Recursive: set_config and update_config read and save inside the lock.
std::recursive_mutex& config_mutex() {
  static std::recursive_mutex m;
  return m;
}

Status save_into(const std::filesystem::path& dir, const model::Config& config) {
  std::string text;
  try {
    text = model::serialize_config_pretty(config);
  } catch (const std::exception& e) {
    return fail(std::string("Сериализация config.json: ") + e.what());
  }
  auto replaced = replace_private_file(dir / kFileName, text, "tmp");
  if (!replaced) {
    const auto& e = replaced.error();
    return fail((e.step == ReplaceStep::Write ? "Запись config.json.tmp: "
                                              : "Атомарная замена config.json: ") +
                e.cause);
  }
  return {};
}

// Renames a damaged config.json to a name no earlier copy has, so the user's
// voices, hot key and phone limits can still be recovered by hand.
Result<std::filesystem::path> set_aside(const std::filesystem::path& file) {
  // Tries the base name first, then base-1 up to base-999; lstat counts even a dangling link as a
  // taken name. With base and base-1 present the file goes to base-2; when all 1000 names are
  // taken the error is EEXIST's text.
  const std::string base = std::string(kFileName) + ".damaged-" + timestamp_file_stem();
  for (int i = 0; i < 1000; ++i) {
    auto aside = file.parent_path() / (i == 0 ? base : base + "-" + std::to_string(i));
    struct stat st;
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(file.c_str(), aside.c_str()) != 0) return fail(os_error_text(errno));
    return aside;
  }
  return fail(os_error_text(EEXIST));
}

}  // namespace

model::Config get_config() {
  std::lock_guard lock(config_mutex());
  const model::Config defaults = config_default();
  auto dir = ensure_data_dir();
  if (!dir) return defaults;
  const auto path = *dir / kFileName;

  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is really absent is created; any other failure may
    // pass, and the user's file must then still be there.
    if (errno == ENOENT) (void)save_into(*dir, defaults);
    return defaults;
  }
  auto text = read_whole_file(path);
  if (!text) return defaults;
  if (is_valid_utf8(*text)) {
    if (auto config = model::deserialize_config(*text)) return *config;
  }

  auto aside = set_aside(path);
  // When the rename failed no defaults are written, so the damaged file is never overwritten and
  // stays recoverable by hand.
  if (!aside) {
    app_log("config", "config.json повреждён, отложить его не удалось (" + aside.error() +
                          ") — файл оставлен как есть, действуют значения по умолчанию");
    return defaults;
  }
  (void)save_into(*dir, defaults);
  app_log("config", "config.json повреждён — восстановлены значения по умолчанию");
  app_log("config", "прежний config.json сохранён как " + path_text(*aside));
  return defaults;
}

Status save_config(const model::Config& config) {
  std::lock_guard lock(config_mutex());
  auto dir = TRY(ensure_data_dir());
  return save_into(dir, config);
}

Status update_config(const std::function<void(model::Config&)>& change) {
  std::lock_guard lock(config_mutex());
  // get_config and save_config lock the same recursive mutex again on this thread; with a plain
  // mutex this call would deadlock.
  model::Config config = get_config();
  change(config);
  return save_config(config);
}

Status set_config(model::Config config) {
  std::lock_guard lock(config_mutex());
  const model::Config stored = get_config();
  // A URL that trims to empty keeps the stored address instead of erasing it.
  if (model::trim_unicode(config.ttsBridgeUrl).empty()) config.ttsBridgeUrl = stored.ttsBridgeUrl;
  TRY_STATUS(save_config(config));
  app_log("config", "конфигурация обновлена");
  return {};
}

}  // namespace novra
