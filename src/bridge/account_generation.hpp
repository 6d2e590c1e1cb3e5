// The account generation: a counter that every change of the signed-in person
// advances, and a per-thread snapshot of it that each guarded operation takes
// when it starts. A guarded operation whose snapshot no longer matches drops
// its request or its write, so the late result of a previous account never
// lands in the new person's data.
//
// This is the part of the guard that the turn code needs; the sign-in code
// extends this file with the operations that advance the counter.
//
// Protocol of a guarded operation: create an OperationScope at its start (on
// the thread that runs it); everything it calls on that thread sees the
// snapshot; the previous context comes back when the scope ends.
#pragma once

#include <cstdint>
#include <shared_mutex>

#include "result.hpp"

namespace novra::bridge {

inline constexpr const char* kAccountChangedText = "Аккаунт сменился, пока шла операция: её запись в переписку отброшена";

// The counter of this process's data folder; 0 when never advanced.
std::uint64_t current_account_generation();

class OperationScope {
 public:
  // Takes a snapshot of the current generation.
  OperationScope();
  // Installs a snapshot taken earlier (on another thread).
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

// The check right before a guarded request or run (logs under "chat").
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

// The write lock over the counters, and the advance made while holding it.
std::shared_mutex& account_generations_lock();
void advance_account_generation_locked();

}  // namespace novra::bridge
