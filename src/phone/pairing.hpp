// One-time pairing tokens (pairing.json) and the pairing QR code: the window
// issues a token valid for ten minutes inside a QR code, and a phone spends
// it once on the pairing route to get a device token of its own.
//
// What callers can rely on:
// - Only the SHA-256 of a pairing token is stored; the plain token exists in
//   the QR code and the command's result.
// - Every change holds pairing_lock() across load, change and save, so a
//   token is redeemed at most once however many phones present it at once,
//   and a revocation is never undone by a concurrent redemption or issue.
// - A token is accepted while now is strictly before its expiresAt; revoked
//   is reported before used, used before expired.
// - Tokens are compared over their whole length (the time taken does not
//   tell where two differ).
#pragma once

#include <string>
#include <string_view>

#include "model/result_records.hpp"
#include "phone/devices.hpp"
#include "result.hpp"

namespace novra::phone {

inline constexpr const char* kNoAddressText =
    "Не найден подходящий IP-адрес (нет Tailscale 100.x и LAN 192.168/10.x/172.16–31.x)";

// The command create_pairing_qr: drops spent, revoked, expired and
// unreadable entries, appends a new token and answers it with its QR code
// (the address of host_ip and apiPort, this computer's device id). Logs
// "выпущен pairing-токен (TTL 10 мин)". Nothing is written when the device
// id or the address cannot be had.
Result<model::PairingQr> create_pairing_qr();

// The command revoke_pairing: marks every matching entry revoked, spent or
// not. "Pairing-токен не найден" when none matches.
Status revoke_pairing(std::string_view token);

// Spends the token and issues a device named `device_name`. Errors:
// "Неверный pairing-токен", "Pairing-токен отозван", "Pairing-токен уже
// использован", "Повреждённая дата истечения токена", "Pairing-токен
// истёк", the stores' texts. A token spent by a failed device issue stays
// spent.
Result<IssuedDevice> redeem_pairing_token(std::string_view token, std::string_view device_name,
                                          model::TimePoint now = utc_now());

}  // namespace novra::phone
