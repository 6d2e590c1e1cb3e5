// config.json: the application's settings (turn limits, phone API, support,
// SSH token files, voices, push gateway, pill window) as one Config record.
//
// What callers can rely on:
// - get_config never fails and reads the file afresh on every call; a key
//   that is missing takes its default. Values are returned as stored: users
//   of a field clamp nonsense (maxConcurrent 0, apiPort 0) where they use it.
// - The user's settings are never dropped silently. Defaults are written
//   only when config.json does not exist. A file that exists but cannot be
//   read right now gives the defaults for this call and stays untouched. A
//   file that does not parse is first renamed to
//   "config.json.damaged-<time>", then replaced by the defaults, and the
//   repair is logged under "config".
// - Saves write a private (0600) temporary file with a unique name, flush it
//   and rename it over config.json, so a crash leaves the old or the new
//   settings whole.
// - One process-wide lock covers every read, save and read-modify-write
//   (update_config, set_config), so concurrent changes of different fields
//   never undo each other.
#pragma once

#include <functional>

#include "model/config.hpp"
#include "result.hpp"

namespace novra {

using model::config_default;

// The stored settings (see above).
model::Config get_config();

// Stores the whole record. Errors: the data folder's text, "Сериализация
// config.json: {}", "Запись config.json.tmp: {}", "Атомарная замена
// config.json: {}"; config.json is unchanged after any of them.
Status save_config(const model::Config& config);

// Reads the settings, lets `change` edit them and stores the result, all
// under the settings lock. The way for code that changes one field (a voice,
// the pill position or hot key).
Status update_config(const std::function<void(model::Config&)>& change);

// Body of the set_config command: stores `config` as given, except that a
// blank ttsBridgeUrl keeps the stored address (the window never sees it, so
// it sends it back empty). Logs "конфигурация обновлена" on success. The
// caller then brings the phone API server in line with the new settings.
Status set_config(model::Config config);

}  // namespace novra
