#include "phone/devices.hpp"

#include <chrono>
#include <memory>
#include <unordered_map>

#include "model/collections.hpp"
#include "model/unicode.hpp"
#include "phone/state_files.hpp"
#include "shell/app_log.hpp"
#include "shell/config.hpp"
#include "shell/pin_hash.hpp"

namespace novra::phone {
namespace {

namespace ch = std::chrono;

// lastSeen is a coarse "still in use" mark for the window's list; writing it
// more often would rewrite the whole file on every phone request.
constexpr ch::seconds kLastSeenStep{60};

// now + days, held at the last second the time form can name when the
// setting asks for more (such a token outlives every reader of the file).
std::string expiry_after(model::TimePoint now, std::uint32_t days) {
  return model::utc_time_text(model::instant_after(model::instant_of(now), ch::days{days}));
}

bool last_seen_stale(const std::optional<std::string>& last_seen, model::TimePoint now) {
  if (!last_seen) return true;
  auto t = model::parse_rfc3339(*last_seen);
  if (!t) return true;
  auto gap = now > *t ? now - *t : *t - now;  // a clock set back counts too
  return gap >= kLastSeenStep;
}

// The records whose stored hash is `hash`, in file order, from an index of
// the list kept while the list is the same. Looking a hash up instead of
// comparing it with every record keeps a request cheap with many devices;
// what the lookup's time could tell is only about SHA-256 values, which
// says nothing about any token. Call with devices_lock() held.
std::vector<std::size_t> records_with_hash(const std::shared_ptr<const std::vector<model::DeviceRecord>>& list,
                                           const std::string& hash) {
  static std::shared_ptr<const std::vector<model::DeviceRecord>> indexed;
  static std::unordered_map<std::string, std::vector<std::size_t>> index;
  if (indexed != list) {
    index.clear();
    for (std::size_t i = 0; i < list->size(); ++i) index[(*list)[i].deviceToken].push_back(i);
    indexed = list;
  }
  auto it = index.find(hash);
  return it == index.end() ? std::vector<std::size_t>{} : it->second;
}

}  // namespace

model::TimePoint utc_now() { return ch::time_point_cast<ch::nanoseconds>(ch::system_clock::now()); }

bool expiry_passed(const std::optional<std::string>& expires_at, model::TimePoint now) {
  if (!expires_at) return false;
  auto t = model::parse_rfc3339_instant(*expires_at);
  return !t || *t <= model::instant_of(now);
}

Result<IssuedDevice> issue_device(std::string_view name, model::TimePoint now) {
  std::string token = random_token_hex(32);
  IssuedDevice issued{"dev-" + random_token_hex(8), token};
  std::uint32_t ttl_days = get_config().deviceTokenTtlDays;
  std::string stamp = model::utc_time_text(now);
  model::DeviceRecord record;
  record.deviceId = issued.deviceId;
  record.name = std::string(model::trim_unicode(name));
  if (record.name.empty()) record.name = "Устройство";
  record.deviceToken = token_hash(token);
  record.pairedAt = stamp;
  if (ttl_days != 0) record.expiresAt = expiry_after(now, ttl_days);
  record.lastSeen = stamp;
  std::lock_guard lock(devices_lock());
  auto devices = TRY(load_devices());
  devices.push_back(std::move(record));
  TRY_STATUS(save_devices(devices));
  return issued;
}

Result<std::vector<model::DeviceView>> list_device_views() {
  return model::collect_device_views(TRY(load_devices()));
}

Status revoke_device(std::string_view device_id) {
  {
    std::lock_guard lock(devices_lock());
    auto devices = TRY(load_devices());
    bool found = false;
    for (auto& d : devices) {
      if (d.deviceId != device_id) continue;
      d.revoked = true;
      found = true;
    }
    if (!found) return fail("Устройство не найдено");
    TRY_STATUS(save_devices(devices));
  }
  app_log("pairing", "устройство отозвано");
  return {};
}

Authentication authenticate_device(std::string_view token, model::TimePoint now) {
  if (token.empty()) return {};
  std::string hash = token_hash(token);
  std::lock_guard lock(devices_lock());
  auto devices = read_devices();
  if (!devices) return {};
  bool expired = false;
  for (std::size_t i : records_with_hash(*devices, hash)) {
    const auto& d = (**devices)[i];
    if (d.revoked || !secrets_equal(d.deviceToken, hash)) continue;
    if (expiry_passed(d.expiresAt, now)) {
      expired = true;
      continue;
    }
    if (last_seen_stale(d.lastSeen, now)) {
      std::vector<model::DeviceRecord> changed = **devices;
      changed[i].lastSeen = model::utc_time_text(now);
      (void)save_devices(changed);
    }
    return {AuthOutcome::Accepted, d.deviceId};
  }
  return {expired ? AuthOutcome::Expired : AuthOutcome::Invalid, {}};
}

Status register_push_token(std::string_view device_id, std::string_view token) {
  {
    std::lock_guard lock(devices_lock());
    auto devices = TRY(load_devices());
    model::DeviceRecord* target = nullptr;
    for (auto& d : devices)
      if (d.deviceId == device_id && !d.revoked) {
        target = &d;
        break;
      }
    if (!target) return fail("Устройство не найдено");
    target->apnsToken = std::string(token);
    TRY_STATUS(save_devices(devices));
  }
  app_log("pairing", "устройство зарегистрировало push-токен");
  return {};
}

std::vector<std::string> push_tokens(model::TimePoint now) {
  std::vector<std::string> tokens;
  auto devices = read_devices();
  if (!devices) return tokens;
  for (const auto& d : **devices)
    if (!d.revoked && d.apnsToken && !expiry_passed(d.expiresAt, now)) tokens.push_back(*d.apnsToken);
  return tokens;
}

}  // namespace novra::phone
