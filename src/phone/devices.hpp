// Paired devices (devices.json): issuing a phone its device token, checking
// the token on every phone request, the window's list and revocation, and
// the phone's push token.
//
// What callers can rely on:
// - Only the SHA-256 of a device token is stored; the plain token leaves
//   this computer once, in the answer to the phone that paired.
// - Every change holds devices_lock() across load, change and save, so a
//   revocation is never undone by a concurrent sign-in, push registration or
//   lastSeen update.
// - A token whose stored expiresAt is present but does not read as a time
//   counts as expired (it cannot be proven valid).
// - lastSeen is rewritten at most once a minute per device, so phone
//   requests do not rewrite devices.json each time.
// - A failed operation leaves devices.json as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/phone_records.hpp"
#include "model/time_text.hpp"
#include "result.hpp"

namespace novra::phone {

// A newly paired phone: the plain token it is to present, and its id.
struct IssuedDevice {
  std::string deviceId;
  std::string deviceToken;
};

// The current time as devices.json and pairing.json hold it.
model::TimePoint utc_now();

// Whether a stored expiry is past at `now`: absent never is; unreadable
// always is; otherwise at or before `now`.
bool expiry_passed(const std::optional<std::string>& expires_at, model::TimePoint now);

// Appends a new active device named `name` (trimmed; "Устройство" when
// empty), valid for deviceTokenTtlDays of config.json (0: no expiry; an
// expiry beyond what the time form can name: its last second). Errors: the
// store's texts.
Result<IssuedDevice> issue_device(std::string_view name, model::TimePoint now = utc_now());

// The window's list: every record in file order, revoked ones included,
// without tokens or expiry.
Result<std::vector<model::DeviceView>> list_device_views();

// Marks every record with this id revoked (an already revoked one counts).
// "Устройство не найдено" when none has it. Logs "устройство отозвано".
Status revoke_device(std::string_view device_id);

enum class AuthOutcome { Accepted, Expired, Invalid };
struct Authentication {
  AuthOutcome outcome = AuthOutcome::Invalid;
  std::string deviceId;  // when accepted
};

// Checks a presented bearer token against every active record (all of
// them, each compared over its whole length). An unreadable devices.json
// makes every token invalid. On acceptance the device's lastSeen becomes
// `now` when it is a minute or more away from it (a failed save is
// ignored).
Authentication authenticate_device(std::string_view token, model::TimePoint now = utc_now());

// Stores the push token on the first active record of the id. "Устройство
// не найдено" when there is none; otherwise the store's texts.
Status register_push_token(std::string_view device_id, std::string_view token);

// The push tokens of the active, unexpired devices at `now`, in file order
// (a token held by two devices comes twice). Empty when devices.json cannot
// be read.
std::vector<std::string> push_tokens(model::TimePoint now = utc_now());

}  // namespace novra::phone
