// Office turn keys: a token that lets one local agent turn reach the office
// of this computer's own bridge, issued before the `claude` process starts
// and revoked exactly once when the turn ends.
//
// The issuing side is this computer's own bridge (bridge/own_bridge.hpp);
// while host mode runs none, no key is issued. A bridge sign-in wins over the
// own bridge: while session.json holds a token no key is issued, but a key
// issued earlier is still revoked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.hpp"

namespace novra::turns {

extern const char* const kDefaultOfficeRules;
// What an agent on another machine is told while the office lives on this
// computer's own bridge, which it cannot reach.
extern const char* const kRemoteOfficeRules;

struct TurnKey {
  std::string bridgeUrl;   // the own bridge's base URL
  std::string token;
  std::string officeRules;
  bool revoked = false;
};

// Owns an issued key. A key released while not revoked is revoked on a
// one-shot background thread, so every key is revoked exactly once.
class HeldTurnKey {
 public:
  HeldTurnKey() = default;
  explicit HeldTurnKey(TurnKey key) : key_(std::move(key)) {}
  HeldTurnKey(HeldTurnKey&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
  HeldTurnKey& operator=(HeldTurnKey&& other) noexcept;
  HeldTurnKey(const HeldTurnKey&) = delete;
  ~HeldTurnKey() { release(); }
  const std::optional<TurnKey>& key() const { return key_; }
  explicit operator bool() const { return key_.has_value(); }

 private:
  friend void revoke_turn_key(HeldTurnKey& key);
  void release();
  std::optional<TurnKey> key_;
};

// Revokes now (on this thread) and releases the key; a failure is logged
// under "office" ("ключ хода не отозван: {}").
void revoke_turn_key(HeldTurnKey& key);
// DELETE {bridgeUrl}/local/turn-token/self with the token, up to 2 attempts.
Status revoke_turn_token(const std::string& bridge_url, const std::string& token);

// A key for one turn of `agent_id` (the part before its first "/" is sent),
// or none: a bridge sign-in, no own bridge, or a refused request.
std::optional<TurnKey> issue_office_turn_token(std::string_view agent_id);

// kRemoteOfficeRules while the office lives on the own bridge (no sign-in,
// own bridge ready); none otherwise.
std::optional<std::string> office_remote_rules();

}  // namespace novra::turns
