// The application PIN lock: a four-digit PIN kept as a salted hash in
// app_lock.json, growing waits after wrong entries, and the process-wide
// "locked" flag that hides message content in notifications and disables the
// pill's hot key while the window is locked.
//
// What callers can rely on:
// - Wrong entries are counted in the file and in process memory; the larger
//   count and the later wait win, so a file that cannot be written does not
//   give unlimited guesses. From the fifth wrong entry on, entries are refused
//   for 30 s more per entry (30, 60, 90 ... s).
// - The lock operations of this process run one at a time.
// - The locked flag starts as "a PIN is set" (read once, on first use). Only a
//   correct PIN (or setting or removing the PIN, which needs it) clears it
//   while a PIN is set: app_lock_mark(false) is honoured only when no PIN is
//   set or the PIN was entered correctly since the window was last locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/host_records.hpp"
#include "result.hpp"

namespace novra::desktop {

inline constexpr std::uint32_t PIN_LENGTH = 4;
inline constexpr std::uint32_t ATTEMPT_LIMIT = 5;
inline constexpr std::int64_t LOCKOUT_STEP_SECONDS = 30;

// Answer of app_lock_status.
struct AppLockStatus {
  bool enabled = false;
  std::uint64_t pinLength = PIN_LENGTH;
  std::uint32_t maxAttempts = ATTEMPT_LIMIT;
  std::uint32_t attemptsLeft = ATTEMPT_LIMIT;
  std::int64_t lockoutUntil = 0;
};

// Answer of app_lock_verify.
struct AppLockVerifyResult {
  bool ok = false;
  std::uint32_t attemptsLeft = ATTEMPT_LIMIT;
  std::int64_t lockoutUntil = 0;
};

// Compact JSON of the answers, keys in the order the front end knows.
std::string to_json_text(const AppLockStatus& s);
std::string to_json_text(const AppLockVerifyResult& r);

// app_lock.json as stored; never fails: no data folder, no file, an
// unreadable or damaged file all give the record without a PIN.
model::LockFile load_lock_file();

// Stores the record through the crash-safe writer (mode 0600). Errors: the
// data folder's text, "Запись app_lock.json: {}".
Status save_lock_file(const model::LockFile& record);

// Whether `entry` is the PIN of `record`, compared in constant time. Without
// a PIN it still computes one hash, so a miss costs the same time.
bool app_lock_check_pin(const model::LockFile& record, std::string_view entry);

// Command bodies.
AppLockStatus app_lock_status();
// `pin` must be four ASCII digits ("PIN-код: ровно 4 цифры"); with a PIN set,
// `current` (null = "") must be it ("Неверный текущий PIN-код", counted) and
// no wait may run ("Слишком много попыток, подождите").
Status app_lock_set(std::string_view pin, const std::optional<std::string>& current);
AppLockVerifyResult app_lock_verify(std::string_view pin);
// Removes the PIN (deletes app_lock.json). Errors: "Слишком много попыток,
// подождите", "Неверный PIN-код" (counted).
Status app_lock_disable(std::string_view current);
void app_lock_mark(bool locked);
bool app_lock_is_locked();

}  // namespace novra::desktop

#ifdef NOVRA_TEST_HOOKS
namespace novra::desktop::app_lock_testing {

// Replaces the clock (Unix seconds) of the lock; nullptr restores the real one.
void set_clock(std::int64_t (*now)());

// Forgets the process state (the locked flag, whether it was initialised, the
// remembered counters), as a restart of the application would.
void reset_process_state();

}  // namespace novra::desktop::app_lock_testing
#endif
