#include "bridge/account_generation.hpp"

#include <map>
#include <mutex>
#include <string>

#include "shell/app_log.hpp"
#include "shell/data_dir.hpp"

namespace novra::bridge {
namespace {

std::map<std::string, std::uint64_t>& counters() {
  static std::map<std::string, std::uint64_t> m;
  return m;
}

thread_local bool t_context_set = false;
thread_local std::uint64_t t_context_generation = 0;
thread_local bool t_guarded_write_active = false;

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
  std::shared_lock lock(account_generations_lock());
  return lookup_locked(key);
}

void advance_account_generation_locked() { ++counters()[data_path()]; }

OperationScope::OperationScope() : OperationScope(current_account_generation()) {}

OperationScope::OperationScope(std::uint64_t generation)
    : saved_set_(t_context_set), saved_generation_(t_context_generation), generation_(generation) {
  t_context_set = true;
  t_context_generation = generation_;
}

OperationScope::~OperationScope() {
  t_context_set = saved_set_;
  t_context_generation = saved_generation_;
}

bool operation_context_set() { return t_context_set; }
std::uint64_t operation_context_generation() { return t_context_generation; }

Status ensure_account_unchanged() {
  if (t_context_set && t_context_generation != current_account_generation()) {
    app_log("chat", "операция прежнего аккаунта остановлена до запроса к мосту");
    return fail(kAccountChangedText);
  }
  return {};
}

ChatCacheWritePermit::ChatCacheWritePermit(ChatCacheWritePermit&& other) noexcept : held_(other.held_) {
  other.held_ = false;
}

ChatCacheWritePermit::~ChatCacheWritePermit() {
  if (!held_) return;
  t_guarded_write_active = false;
  account_generations_lock().unlock_shared();
}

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

}  // namespace novra::bridge
