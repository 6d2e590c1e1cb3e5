// Duplicate-send protection for the agents this computer starts itself
// ("local" and "ssh"), and the error marks of the turn code.
//
// One clientMsgId starts the agent at most once while its outcome is fresh:
// a repeat during the run is refused, a repeat after a reply gets the same
// reply, a repeat after a failure gets the same failure. The cache holds at
// most 256 keys; eviction never removes an entry that is running.
#pragma once

#include <chrono>
#include <expected>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "turns/records.hpp"

namespace novra::turns {

using SteadyClock = std::chrono::steady_clock;

inline constexpr const char* kDuplicateRunningText =
    "Это сообщение уже выполняется — дождитесь ответа. Повторная отправка агента заново не запускает.";

struct SentRunning {};
struct SentReplied {
  AgentReply reply;
};
struct SentFailed {
  std::string text;
};
using SentMessageState = std::variant<SentRunning, SentReplied, SentFailed>;

// How long each state stays fresh, from claudeTimeoutSec T: running 4·T+300,
// replied 21600, failed T+300 seconds (saturating).
struct SentWindows {
  std::chrono::seconds running, replied, failed;
  static SentWindows for_timeout(std::uint64_t timeout_sec);
};

// The cache's answer to a claim: a fresh state, or nullopt = claimed (the key
// is now running; the caller runs the turn and records its outcome).
std::optional<SentMessageState> sent_message_claim(const std::string& key, SteadyClock::time_point now,
                                                   const SentWindows& windows);

// forget: the key is dropped (the agent was unreachable; a re-send runs).
struct SentForget {};
using SentOutcome = std::variant<SentForget, SentReplied, SentFailed>;
void sent_message_record(const std::string& key, SentOutcome outcome, SteadyClock::time_point now);

// The claim of one streamed process-road turn. Releasing it (destruction)
// records forget, so a re-send after the turn ended runs the agent again.
class SentClaim {
 public:
  SentClaim() = default;
  explicit SentClaim(std::string key) : key_(std::move(key)) {}
  SentClaim(SentClaim&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
  SentClaim& operator=(SentClaim&& other) noexcept;
  ~SentClaim() { release(); }
  void release();
  bool held() const { return key_.has_value(); }

 private:
  std::optional<std::string> key_;
};

// For the streamed runner: no key (none held), a claim, or the refusal text.
std::expected<SentClaim, std::string> stream_duplicate_check(const std::optional<std::string>& client_msg_id);

// Removes leading "CONNECT:" marks, then leading "TRANSIENT:" marks, then trims.
std::string strip_error_prefixes(std::string_view text);
bool is_connect_error(std::string_view text);
bool is_transient_error(std::string_view text);

#ifdef NOVRA_TEST_HOOKS
namespace sent_cache_testing {
void clear();
std::size_t size();
bool contains(const std::string& key);
}  // namespace sent_cache_testing
#endif

}  // namespace novra::turns
