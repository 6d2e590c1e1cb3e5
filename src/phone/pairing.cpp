#include "phone/pairing.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "phone/host_address.hpp"
#include "phone/state_files.hpp"
#include "shell/app_log.hpp"
#include "shell/config.hpp"
#include "shell/device_id.hpp"
#include "shell/pin_hash.hpp"
#include "shell/qr_image.hpp"

namespace novra::phone {
namespace {

constexpr std::chrono::seconds kPairingTtl{600};

// A stored entry matches by its hash; an entry of an older file that still
// holds its plain token (and no hash) by that token.
bool matches(const model::PairingToken& entry, std::string_view presented) {
  if (entry.tokenHash) return secrets_equal(*entry.tokenHash, token_hash(presented));
  if (!entry.token.empty()) return secrets_equal(entry.token, presented);
  return false;
}

}  // namespace

Result<model::PairingQr> create_pairing_qr() {
  model::Config config = get_config();
  std::string device = TRY(device_id());
  auto address = host_ip();
  if (!address) return fail(kNoAddressText);
  std::string endpoint = "http://" + *address + ":" + std::to_string(config.apiPort);
  std::string token = random_token_hex(32);
  model::TimePoint now = utc_now();
  const model::Instant now_at = model::instant_of(now);
  std::string created_at = model::utc_time_text(now);
  std::string expires_at = model::utc_time_text(now + kPairingTtl);
  {
    std::lock_guard lock(pairing_lock());
    auto tokens = TRY(load_pairing_tokens());
    std::erase_if(tokens, [&](const model::PairingToken& t) {
      auto expiry = model::parse_rfc3339_instant(t.expiresAt);
      return t.used || t.revoked || !expiry || *expiry <= now_at;
    });
    tokens.push_back({"", token_hash(token), created_at, expires_at, false, false});
    TRY_STATUS(save_pairing_tokens(tokens));
  }
  // Keys in byte order, v a number: the phone app reads exactly this.
  nlohmann::json payload = {{"deviceId", device}, {"endpoint", endpoint}, {"exp", expires_at},
                            {"token", token},     {"type", "novra-pairing"}, {"v", 1}};
  std::string png = TRY(qr_png_base64(payload.dump()));
  app_log("pairing", "выпущен pairing-токен (TTL 10 мин)");
  return model::PairingQr{std::move(png), token, endpoint, expires_at, device};
}

Status revoke_pairing(std::string_view token) {
  {
    std::lock_guard lock(pairing_lock());
    auto tokens = TRY(load_pairing_tokens());
    bool found = false;
    for (auto& t : tokens)
      if (matches(t, token)) {
        t.revoked = true;
        found = true;
      }
    if (!found) return fail("Pairing-токен не найден");
    TRY_STATUS(save_pairing_tokens(tokens));
  }
  app_log("pairing", "pairing-токен отозван");
  return {};
}

Result<IssuedDevice> redeem_pairing_token(std::string_view token, std::string_view device_name,
                                          model::TimePoint now) {
  // The token is spent and saved before the device is issued, all under the
  // pairing lock: two phones presenting one token cannot both get a device.
  std::lock_guard lock(pairing_lock());
  auto tokens = TRY(load_pairing_tokens());
  model::PairingToken* entry = nullptr;
  for (auto& t : tokens)
    if (matches(t, token)) {
      entry = &t;
      break;
    }
  if (!entry) return fail("Неверный pairing-токен");
  if (entry->revoked) return fail("Pairing-токен отозван");
  if (entry->used) return fail("Pairing-токен уже использован");
  auto expiry = model::parse_rfc3339_instant(entry->expiresAt);
  if (!expiry) return fail("Повреждённая дата истечения токена");
  if (*expiry <= model::instant_of(now)) return fail("Pairing-токен истёк");
  entry->used = true;
  TRY_STATUS(save_pairing_tokens(tokens));
  IssuedDevice issued = TRY(issue_device(device_name, now));
  app_log("pairing", "новое устройство спарено через /api/pair");
  return issued;
}

}  // namespace novra::phone
