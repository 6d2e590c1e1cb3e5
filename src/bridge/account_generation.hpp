// The account generation: a counter that every change of the signed-in person
// advances, and a per-thread snapshot of it that each guarded operation takes
// when it starts. A guarded operation whose snapshot no longer matches drops
// its request or its write, so the late result of a previous account never
// lands in the new person's data and never goes out with the new token.
//
// Protocol of a guarded operation: create an OperationScope at its start (on
// the thread that runs it); everything it calls on that thread sees the
// snapshot; the previous context comes back when the scope ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "bridge/session_file.hpp"
#include "result.hpp"

namespace novra::bridge {

inline constexpr const char* kAccountChangedText = "Аккаунт сменился, пока шла операция: её запись в переписку отброшена";

inline constexpr const char* kForeignAddressText =
    "Токен входа не отправлен: адрес запроса не относится к мосту, в который выполнен вход";

// Whether a request to `address` goes to the session's bridge `bridge` (or to
// either entrance when the session is on an entrance).
bool address_on_session_bridge(std::string_view address, std::string_view bridge);

// The counter of this process's data folder; 0 when never advanced.
std::uint64_t current_account_generation();

class OperationScope {
 public:
  OperationScope();
  // Installs a snapshot taken earlier on another thread (a command hands its
  // snapshot to the thread that finishes its work).
  explicit OperationScope(std::uint64_t generation);
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;
  std::uint64_t generation() const { return generation_; }

 private:
  bool saved_set_;
  std::uint64_t saved_generation_;
  std::uint64_t generation_;
};

// Whether this thread runs a guarded operation, and its snapshot.
bool operation_context_set();
std::uint64_t operation_context_generation();

// The token to send to `address`: the ZURA route's token for the ZURA
// service, else the stored session token, checked against this thread's
// snapshot (the check and the read happen under one shared hold, so a
// sign-in cannot slip in between).
Result<std::string> load_session_checked(std::string_view address);

// The check right before a guarded request is sent (logs under "chat").
Status ensure_account_unchanged();

// Permission for one write into the local chat cache: while held, no account
// change can complete. Refused (with kAccountChangedText) when this thread's
// snapshot is stale.
class ChatCacheWritePermit {
 public:
  ChatCacheWritePermit() = default;
  ChatCacheWritePermit(ChatCacheWritePermit&& other) noexcept;
  ChatCacheWritePermit& operator=(ChatCacheWritePermit&&) = delete;
  ~ChatCacheWritePermit();

 private:
  friend Result<ChatCacheWritePermit> chat_cache_write_allowed();
  bool held_ = false;
};
Result<ChatCacheWritePermit> chat_cache_write_allowed();

// Whether a sign-in as (login, bridge, tenant) changes the account relative
// to the stored identity (none counts as a change).
bool account_changes(const std::optional<SessionIdentity>& previous, std::string_view login,
                     std::string_view bridge_url, std::string_view tenant_id);

// The storing step of a sign-in: when the account changes, advances the
// counter under the write lock, forgets the caches, sets the previous
// person's conversations aside, stores the session and ends the ZURA sign-in
// bound to the previous person. Otherwise only stores the session.
Status bump_account_generation(bool changed, std::string_view new_login,
                               const std::optional<SessionIdentity>& previous,
                               const std::filesystem::path& path, std::string_view bytes);

// Sets the history folder aside (never deletes it) and starts an empty one.
Status clear_previous_account_chats(std::string_view new_login);

// For the sign-out and the own-bridge sign-in, which run their own sequence:
// the write lock over the counters, and the advance made while holding it.
std::shared_mutex& account_generations_lock();
void advance_account_generation_locked();

#ifdef NOVRA_TEST_HOOKS
namespace account_testing {
// Runs at the start of every ensure_account_unchanged, so a test can land a
// sign-in between a command's session read and its request; null removes it.
void set_before_request_check(std::function<void()> fn);
}  // namespace account_testing
#endif

}  // namespace novra::bridge
