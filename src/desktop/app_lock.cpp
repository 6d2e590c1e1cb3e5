#include "desktop/app_lock.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "model/json_writer.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "shell/pin_hash.hpp"

namespace novra::desktop {
namespace {

constexpr const char* kFileName = "app_lock.json";
// Hashed against when no PIN is set, so that a miss takes as long as a
// wrong PIN and the answer time does not tell whether a PIN exists.
constexpr std::string_view kNoPinSalt = "novra-lock";

std::int64_t real_now() { return static_cast<std::int64_t>(std::time(nullptr)); }
std::atomic<std::int64_t (*)()> g_clock{&real_now};
std::int64_t now() { return g_clock.load()(); }

struct ProcessState {
  // Serialises the lock operations: two wrong entries racing must both count.
  std::mutex ops;
  // Wrong entries and wait as this process last knew them; guarded by `ops`.
  std::uint32_t failed_attempts = 0;
  std::int64_t lockout_until = 0;

  std::mutex init;
  std::atomic<bool> initialised{false};
  std::atomic<bool> locked{false};
  // The PIN was entered correctly since the window was last locked.
  std::atomic<bool> unlocked_by_pin{false};
};

ProcessState& state() {
  static ProcessState s;
  return s;
}

bool pin_is_set(const model::LockFile& r) { return model::lock_file_pin_set(r); }

// The locked flag, read from the file exactly once per process.
void ensure_flag_initialised() {
  auto& s = state();
  if (s.initialised.load(std::memory_order_acquire)) return;
  std::lock_guard lock(s.init);
  if (s.initialised.load(std::memory_order_relaxed)) return;
  s.locked.store(pin_is_set(load_lock_file()));
  s.unlocked_by_pin.store(false);
  s.initialised.store(true, std::memory_order_release);
}

void set_unlocked_by_pin() {
  ensure_flag_initialised();
  state().unlocked_by_pin.store(true);
  state().locked.store(false);
}

// The stored record with the counters this process remembers merged in:
// the file alone could be stale when it was not writable.
model::LockFile load_effective() {
  model::LockFile r = load_lock_file();
  if (!pin_is_set(r)) return r;
  auto& s = state();
  r.failedAttempts = std::max(r.failedAttempts, s.failed_attempts);
  r.lockoutUntil = std::max(r.lockoutUntil, s.lockout_until);
  return r;
}

void remember_counters(const model::LockFile& r) {
  state().failed_attempts = r.failedAttempts;
  state().lockout_until = r.lockoutUntil;
}

bool waiting(const model::LockFile& r) { return r.lockoutUntil > 0 && now() < r.lockoutUntil; }

std::uint32_t attempts_left(std::uint32_t failed) {
  return failed >= ATTEMPT_LIMIT ? 0 : ATTEMPT_LIMIT - failed;
}

void count_failure(model::LockFile& r) {
  if (r.failedAttempts < UINT32_MAX) ++r.failedAttempts;
  if (r.failedAttempts > ATTEMPT_LIMIT - 1)
    r.lockoutUntil = now() + static_cast<std::int64_t>(r.failedAttempts - (ATTEMPT_LIMIT - 1)) *
                                 LOCKOUT_STEP_SECONDS;
  remember_counters(r);
  // The answer is given from memory; a file that cannot be written only
  // loses the count across a restart.
  (void)save_lock_file(r);
}

bool is_four_ascii_digits(std::string_view pin) {
  return pin.size() == PIN_LENGTH &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string to_json_text(const AppLockStatus& s) {
  std::string out;
  model::JsonWriter w(out);
  w.begin_object();
  w.key("enabled");
  w.boolean(s.enabled);
  w.key("pinLength");
  w.number(s.pinLength);
  w.key("maxAttempts");
  w.number(std::uint64_t{s.maxAttempts});
  w.key("attemptsLeft");
  w.number(std::uint64_t{s.attemptsLeft});
  w.key("lockoutUntil");
  w.number(s.lockoutUntil);
  w.end_object();
  return out;
}

std::string to_json_text(const AppLockVerifyResult& r) {
  std::string out;
  model::JsonWriter w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(r.ok);
  w.key("attemptsLeft");
  w.number(std::uint64_t{r.attemptsLeft});
  w.key("lockoutUntil");
  w.number(r.lockoutUntil);
  w.end_object();
  return out;
}

model::LockFile load_lock_file() {
  auto dir = ensure_app_data_dir();
  if (!dir) return {};
  // Shared with the writer's fallbacks, so a half-placed file is never read.
  auto text = read_state_file(*dir / kFileName);
  if (!text || !*text) return {};
  auto record = model::deserialize_lock_file(**text);
  if (!record) return {};
  return *record;
}

Status save_lock_file(const model::LockFile& record) {
  auto dir = TRY(ensure_app_data_dir());
  std::string text = model::serialize_lock_file_pretty(record);
  if (auto written = write_file_atomic(dir / kFileName, text); !written)
    return fail("Запись app_lock.json: " + written.error());
  return {};
}

bool app_lock_check_pin(const model::LockFile& record, std::string_view entry) {
  if (!pin_is_set(record)) {
    (void)hash_pin(kNoPinSalt, entry);
    return false;
  }
  return secrets_equal(hash_pin(*record.salt, entry), *record.pinHash);
}

AppLockStatus app_lock_status() {
  std::lock_guard lock(state().ops);
  model::LockFile r = load_effective();
  AppLockStatus s;
  s.enabled = pin_is_set(r);
  s.attemptsLeft = attempts_left(r.failedAttempts);
  s.lockoutUntil = now() < r.lockoutUntil ? r.lockoutUntil : 0;
  return s;
}

Status app_lock_set(std::string_view pin, const std::optional<std::string>& current) {
  if (!is_four_ascii_digits(pin)) return fail("PIN-код: ровно " + std::to_string(PIN_LENGTH) + " цифры");
  std::lock_guard lock(state().ops);
  model::LockFile r = load_effective();
  if (pin_is_set(r)) {
    if (waiting(r)) return fail("Слишком много попыток, подождите");
    if (!app_lock_check_pin(r, current.value_or(""))) {
      count_failure(r);
      return fail("Неверный текущий PIN-код");
    }
  }
  model::LockFile fresh;
  fresh.salt = random_token_hex(16);
  fresh.pinHash = hash_pin(*fresh.salt, pin);
  fresh.failedAttempts = 0;
  fresh.lockoutUntil = 0;
  TRY_STATUS(save_lock_file(fresh));
  remember_counters(fresh);
  set_unlocked_by_pin();
  app_log("applock", "PIN-код входа установлен");
  return {};
}

AppLockVerifyResult app_lock_verify(std::string_view pin) {
  std::lock_guard lock(state().ops);
  model::LockFile r = load_effective();
  if (!pin_is_set(r)) {
    set_unlocked_by_pin();
    return {true, ATTEMPT_LIMIT, 0};
  }
  if (now() < r.lockoutUntil) return {false, 0, r.lockoutUntil};
  if (!app_lock_check_pin(r, pin)) {
    count_failure(r);
    return {false, attempts_left(r.failedAttempts), now() < r.lockoutUntil ? r.lockoutUntil : 0};
  }
  if (r.failedAttempts != 0 || r.lockoutUntil != 0) {
    r.failedAttempts = 0;
    r.lockoutUntil = 0;
    (void)save_lock_file(r);
  }
  remember_counters(r);
  set_unlocked_by_pin();
  return {true, ATTEMPT_LIMIT, 0};
}

Status app_lock_disable(std::string_view current) {
  std::lock_guard lock(state().ops);
  model::LockFile r = load_effective();
  if (!pin_is_set(r)) return {};
  if (waiting(r)) return fail("Слишком много попыток, подождите");
  if (!app_lock_check_pin(r, current)) {
    count_failure(r);
    return fail("Неверный PIN-код");
  }
  if (auto dir = ensure_app_data_dir()) {
    // A file that stays behind would bring the PIN back at the next start,
    // so a failed removal is the command's failure, not a silent success.
    auto path = *dir / kFileName;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail("Удаление app_lock.json: " + os_error_text(errno));
  }
  remember_counters(model::LockFile{});
  set_unlocked_by_pin();
  app_log("applock", "PIN-код входа снят");
  return {};
}

void app_lock_mark(bool locked) {
  ensure_flag_initialised();
  auto& s = state();
  if (locked) {
    s.unlocked_by_pin.store(false);
    s.locked.store(true);
    return;
  }
  // The window asks to unlock: honour it only when nothing guards the
  // content, or the PIN was entered since the lock; otherwise a script in
  // the window could lift the lock without the PIN.
  std::lock_guard lock(s.ops);
  if (s.unlocked_by_pin.load() || !pin_is_set(load_lock_file())) s.locked.store(false);
}

bool app_lock_is_locked() {
  ensure_flag_initialised();
  return state().locked.load();
}

#ifdef NOVRA_TEST_HOOKS
namespace app_lock_testing {

void set_clock(std::int64_t (*clock)()) { g_clock.store(clock ? clock : &real_now); }

void reset_process_state() {
  auto& s = state();
  std::scoped_lock lock(s.ops, s.init);
  s.failed_attempts = 0;
  s.lockout_until = 0;
  s.initialised.store(false);
  s.locked.store(false);
  s.unlocked_by_pin.store(false);
}

}  // namespace app_lock_testing
#endif

}  // namespace novra::desktop
