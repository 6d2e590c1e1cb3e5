// prefs.json: the front end's own preferences on this computer (how the user
// grouped and hid agents, ...). The native side stores the JSON value it is
// given and gives it back; it does not interpret the keys.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>

#include "result.hpp"

namespace novra {

// <profile folder>/.novra-agents/prefs.json, or the profile folder's error.
// Builds the path only; creates nothing.
Result<std::filesystem::path> local_prefs_path();

// The stored value, whatever its kind; {"folders": [], "hidden": []} when the
// file is missing or blank (nothing is created). Object keys come back in
// ascending byte order. Errors: "Не удалось прочитать prefs.json: {}",
// "Ошибка разбора prefs.json: {}" (with the parser's line and column); an
// unparsable file is left as it is for the next write to replace.
Result<nlohmann::json> local_prefs_read();

// Stores `prefs` indented by two spaces, keys in ascending byte order, no
// final line feed. The new content goes to a private temporary file that is
// renamed over prefs.json, so a crash leaves the old or the new preferences,
// never a torn file; writes of this process are serialised. The folder is
// created (mode 0700) when missing. Errors: "Создание каталога: {}",
// "Запись prefs: {}", "Переименование prefs: {}";
// the stored file is unchanged after any of them.
Status local_prefs_write(const nlohmann::json& prefs);

}  // namespace novra
