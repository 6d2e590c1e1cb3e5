/*
 * Keeps one generation counter per data folder in a process-wide map under a shared mutex, and a
 * per-thread snapshot of it that OperationScope installs. Token reads, pre-request checks and
 * chat-cache write permits compare the snapshot with the counter under the shared lock, while
 * bump_account_generation advances the counter under the exclusive lock. A thread-local flag
 * records that this thread holds a write permit, so nested checks on that thread neither relock
 * nor block.
 */
#include "bridge/account_generation.hpp"

#include <map>
#include <mutex>

#include "bridge/bridge_entrances.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/set_aside.hpp"
#include "shell/app_log.hpp"
#include "shell/data_dir.hpp"

namespace novra::bridge {

namespace fs = std::filesystem;

namespace {

// Keyed by data_path(); a missing key reads as 0. Reads need account_generations_lock held shared
// and advances need it held exclusively.
std::map<std::string, std::uint64_t>& counters() {
  static std::map<std::string, std::uint64_t> m;
  return m;
}

thread_local bool t_context_set = false;
thread_local std::uint64_t t_context_generation = 0;
// True exactly while this thread holds a ChatCacheWritePermit, and with it the shared lock.
thread_local bool t_guarded_write_active = false;

// find never inserts, so readers under the shared hold never change the map.
std::uint64_t lookup_locked(const std::string& key) {
  auto it = counters().find(key);
  return it == counters().end() ? 0 : it->second;
}

}  // namespace

std::shared_mutex& account_generations_lock() {
  static std::shared_mutex mu;
  return mu;
}

std::uint64_t current_account_generation() {
  std::string key = data_path();
  // A thread inside a guarded chat-cache write already holds the lock shared;
  // taking it again could wait behind a queued account change for ever.
  if (t_guarded_write_active) return lookup_locked(key);
  std::shared_lock lock(account_generations_lock());
  return lookup_locked(key);
}

// operator[] inserts 0 and then increments, so the first advance of a folder gives 1.
void advance_account_generation_locked() { ++counters()[data_path()]; }

// Saves the thread's previous context so that nested scopes restore it in reverse order; the
// snapshot is read under the shared lock.
OperationScope::OperationScope()
    : saved_set_(t_context_set), saved_generation_(t_context_generation), generation_(current_account_generation()) {
  t_context_set = true;
  t_context_generation = generation_;
}

OperationScope::OperationScope(std::uint64_t generation)
    : saved_set_(t_context_set), saved_generation_(t_context_generation), generation_(generation) {
  t_context_set = true;
  t_context_generation = generation_;
}

// Scopes must end on the thread that made them, in reverse order of creation.
OperationScope::~OperationScope() {
  t_context_set = saved_set_;
  t_context_generation = saved_generation_;
}

bool operation_context_set() { return t_context_set; }
std::uint64_t operation_context_generation() { return t_context_generation; }

// An address on the session's own bridge matches first. A session on either entrance also accepts
// addresses on either entrance, so a token from the main entrance also goes to the reserve one. An
// empty bridge skips the first test.
bool address_on_session_bridge(std::string_view address, std::string_view bridge) {
  if (!bridge.empty() && entrance_rest_after(address, bridge)) return true;
  bool on_entrance = same_base_url(bridge, kMainEntrance) || same_base_url(bridge, kReserveEntrance);
  return on_entrance &&
         (entrance_rest_after(address, kMainEntrance) || entrance_rest_after(address, kReserveEntrance));
}

namespace {

// The session token goes only to the bridge it belongs to.
Result<std::string> token_for(std::string_view address) {
  BridgeAddressToken session = TRY(load_bridge_session());
  if (!address_on_session_bridge(address, session.bridge_url)) {
    app_log("bridge", "токен сессии не выдан: адрес запроса не относится к мосту входа");
    return fail(kForeignAddressText);
  }
  return session.session_token;
}

}  // namespace

// ZURA service addresses take the route token without the generation check. Outside a scope, or
// while this thread's permit already holds the lock, the token is read without locking. Otherwise
// the comparison and the read share one shared hold.
Result<std::string> load_session_checked(std::string_view address) {
  if (zura_is_service_url(address)) return zura_session_token_for_route();
  if (!t_context_set || t_guarded_write_active) return token_for(address);
  std::string key = data_path();
  std::shared_lock lock(account_generations_lock());
  if (lookup_locked(key) != t_context_generation) return fail(kAccountChangedText);
  return token_for(address);
}

#ifdef NOVRA_TEST_HOOKS
namespace {
std::function<void()>& before_request_check() {
  static std::function<void()> fn;
  return fn;
}
}  // namespace
namespace account_testing {
void set_before_request_check(std::function<void()> fn) { before_request_check() = std::move(fn); }
}  // namespace account_testing
#endif

// Does nothing outside a scope; this check and the request that follows are not under one hold.
Status ensure_account_unchanged() {
#ifdef NOVRA_TEST_HOOKS
  if (before_request_check()) before_request_check()();
#endif
  if (t_context_set && t_context_generation != current_account_generation()) {
    app_log("chat", "операция прежнего аккаунта остановлена до запроса к мосту");
    return fail(kAccountChangedText);
  }
  return {};
}

// The hold moves with the permit, so only one permit ever releases the lock.
ChatCacheWritePermit::ChatCacheWritePermit(ChatCacheWritePermit&& other) noexcept : held_(other.held_) {
  other.held_ = false;
}

// The flag is thread-local, so the permit must be destroyed on the thread that obtained it.
ChatCacheWritePermit::~ChatCacheWritePermit() {
  if (!held_) return;
  t_guarded_write_active = false;
  account_generations_lock().unlock_shared();
}

// Unguarded threads, and threads already holding a permit, get an empty permit that releases
// nothing. On a match the shared hold lasts until the permit dies, so an account change waits for
// the write.
Result<ChatCacheWritePermit> chat_cache_write_allowed() {
  ChatCacheWritePermit permit;
  if (!t_context_set || t_guarded_write_active) return permit;
  std::string key = data_path();
  account_generations_lock().lock_shared();
  if (lookup_locked(key) != t_context_generation) {
    account_generations_lock().unlock_shared();
    app_log("chat", "поздняя запись прежнего аккаунта в кэш чатов отброшена");
    return fail(kAccountChangedText);
  }
  t_guarded_write_active = true;
  permit.held_ = true;
  return permit;
}

bool account_changes(const std::optional<SessionIdentity>& previous, std::string_view login,
                     std::string_view bridge_url, std::string_view tenant_id) {
  if (!previous) return true;
  std::string bridge(bridge_url);
  while (!bridge.empty() && bridge.back() == '/') bridge.pop_back();
  return !(previous->login == login && previous->bridge_url == bridge && previous->tenant_id == tenant_id);
}

// Does nothing to a missing or empty history folder. When the move fails, the aside folder is
// removed and the sign-in is refused.
Status clear_previous_account_chats(std::string_view new_login) {
  fs::path history = TRY(data_dir()) / "history";
  std::error_code ec;
  bool has_entries = fs::exists(history, ec) && !fs::is_empty(history, ec);
  if (has_entries) {
    auto aside = make_set_aside_folder("history-prezhnego-akkaunta");
    std::error_code mv;
    if (aside) fs::rename(history, *aside, mv);
    if (!aside || mv) {
      std::string cause = aside ? mv.message() : aside.error();
      if (aside) fs::remove(*aside, ec);
      app_log("bridge", "смена аккаунта: переписку прежнего человека убрать не удалось, вход не выполнен");
      return fail("Не удалось убрать переписку прежнего аккаунта с этого компьютера (" + cause +
                  "). Вход не выполнен: закройте другие программы, которые держат файлы в "
                  "~/.novra-agents/history, и попробуйте ещё раз");
    }
    app_log("bridge", "смена аккаунта: переписка прежнего человека отложена в " + aside->string());
  }
  (void)ensure_dir(history, "history/");
  app_log("bridge", "смена аккаунта на " + std::string(new_login) + ": локальный кэш чатов очищен");
  return {};
}

// The counter advances first, so every operation started earlier is refused; then the caches, the
// chats and the session file follow. A failure while clearing chats returns with the counter
// advanced and the session unsaved. The ZURA erase runs after the lock is released, and only when
// the save succeeded.
Status bump_account_generation(bool changed, std::string_view new_login,
                               const std::optional<SessionIdentity>& previous, const fs::path& path,
                               std::string_view bytes) {
  if (!changed) return bridge_save_session_locked(previous, path, bytes);
  Status saved;
  {
    std::unique_lock lock(account_generations_lock());
    advance_account_generation_locked();
    forget_history_cache(data_path());
    connectors_clear_failed_downloads();
    TRY_STATUS(clear_previous_account_chats(new_login));
    saved = bridge_save_session_locked(previous, path, bytes);
  }
  if (saved) zura_erase_after_novra_change();
  return saved;
}

}  // namespace novra::bridge
