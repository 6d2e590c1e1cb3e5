// The three phone-access files in the data folder and how they are loaded
// and saved: local_users.json, pairing.json and devices.json. The lists live
// nowhere else: every phone operation loads a file, changes the list and
// saves it whole.
//
// What callers can rely on:
// - A missing file, an empty file or one holding only white space is an
//   empty list.
// - A file that does not read as a list of its records fails the load with
//   "Разбор <file>: <reader error with line and column>" and is left as it
//   is; nothing of it is used.
// - Every save goes through the crash-safe writer, so an interrupted save
//   leaves the old list or the new one, never a half-written file (the
//   local users' password hashes included).
// - Loading and saving take no lock of their own. Every change of a list
//   holds that file's lock (below) from before its load until after its
//   save, whoever makes it (a window command or a phone request), so no
//   change ever undoes another one. Plain readers need no lock: a save
//   replaces the file whole.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/phone_records.hpp"
#include "result.hpp"

namespace novra::phone {

using model::DeviceRecord;
using model::LocalUser;
using model::PairingToken;

// SHA-256 of a token as 64 lower-case hex digits: the stored form of pairing
// tokens and device bearer tokens, which are only ever compared.
std::string token_hash(std::string_view token);

// The files' places in the data folder (created when missing).
Result<std::filesystem::path> local_users_path();
Result<std::filesystem::path> pairing_tokens_path();
Result<std::filesystem::path> devices_path();

Result<std::vector<LocalUser>> load_local_users();
// Error: "Запись local_users.json: <cause>".
Status save_local_users(const std::vector<LocalUser>& users);

// The lock of each file's load-change-save. When both are held, the
// pairing lock is taken first (a redemption spends its token, then issues
// the device).
std::mutex& local_users_lock();
std::mutex& pairing_lock();
std::mutex& devices_lock();

// Loads pairing.json. A record that still holds its plain token (written by
// an older version) gets the token's hash in its place and loses the plain
// token; when any record changed, the file is saved again at once (logged
// under "pairing" with the count), so plain tokens do not stay on disk. A
// failure of that save does not fail the load: the converted list is
// answered and the next load converts again. The caller holds
// pairing_lock().
Result<std::vector<PairingToken>> load_pairing_tokens();
Status save_pairing_tokens(const std::vector<PairingToken>& tokens);

Result<std::vector<DeviceRecord>> load_devices();
// The same list without a copy, for readers on the hot path (every phone
// request checks its token against it). The parsed list is kept while
// devices.json stays the same file (device, inode, size, modification
// time), so an unchanged file is not parsed again.
Result<std::shared_ptr<const std::vector<DeviceRecord>>> read_devices();
Status save_devices(const std::vector<DeviceRecord>& devices);

}  // namespace novra::phone
