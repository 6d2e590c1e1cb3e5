// The records of phone access: local phone users (local_users.json), the
// one-time pairing tokens (pairing.json), the paired devices (devices.json),
// and the two views of them that the window sees without their secrets.
//
// The three files are indented arrays; unlike other records, the writers of
// a single LocalUser, PairingToken and DeviceRecord write the indented style
// too (they exist only to make those files). The views are written compact,
// as command results. Readers accept an element in object or array form;
// keys are compared exactly (case included), unknown keys are skipped and
// vanish at the next save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace novra::model {

template <class R>
class RecordSpec;

struct LocalUser {
  std::string login;
  std::string passHash;  // hash_pin(salt, password): 64 hex digits
  std::string salt;      // 16 random bytes as 32 hex digits
  std::int64_t createdTs = 0;  // Unix seconds
  bool operator==(const LocalUser&) const = default;
};

struct PairingToken {
  std::string token;                     // plain token; written only when not empty
  std::optional<std::string> tokenHash;  // written only when set ("" too)
  std::string createdAt;                 // UTC time text
  std::string expiresAt;                 // createdAt + 600 s
  bool used = false;
  bool revoked = false;
  bool operator==(const PairingToken&) const = default;
};

struct DeviceRecord {
  std::string deviceId;     // "dev-" + 16 hex digits
  std::string name;
  std::string deviceToken;  // SHA-256 hex of the bearer token, never the token
  std::string pairedAt;
  std::optional<std::string> expiresAt;  // unset: the token does not expire
  std::optional<std::string> lastSeen;
  bool revoked = false;
  std::optional<std::string> apnsToken;  // push token the phone registered
  bool operator==(const DeviceRecord&) const = default;
};

// What local_users_list shows of a LocalUser.
struct LocalUserView {
  std::string login;
  std::int64_t createdTs = 0;
  bool operator==(const LocalUserView&) const = default;
};

// What list_paired_devices shows of a DeviceRecord.
struct DeviceView {
  std::string deviceId;
  std::string name;
  std::string pairedAt;
  std::optional<std::string> lastSeen;  // left out when unset
  bool revoked = false;
  bool operator==(const DeviceView&) const = default;
};

const RecordSpec<LocalUser>& spec_of(const LocalUser*);
const RecordSpec<PairingToken>& spec_of(const PairingToken*);
const RecordSpec<DeviceRecord>& spec_of(const DeviceRecord*);
const RecordSpec<LocalUserView>& spec_of(const LocalUserView*);
const RecordSpec<DeviceView>& spec_of(const DeviceView*);

// ---- one record, indented (the elements of the files) ----
std::string serialize_local_user(const LocalUser& u);
std::string serialize_pairing_token(const PairingToken& t);
std::string serialize_device_record(const DeviceRecord& d);

// ---- whole files: one indented array, "[]" when empty ----
std::string serialize_local_user_list(const std::vector<LocalUser>& list);
std::string serialize_pairing_token_list(const std::vector<PairingToken>& list);
std::string serialize_device_record_list(const std::vector<DeviceRecord>& list);

// ---- views, compact ----
std::string serialize_local_user_view(const LocalUserView& v);
std::string serialize_device_view(const DeviceView& v);
// The results of local_users_list and list_paired_devices.
std::string serialize_local_user_view_list(const std::vector<LocalUserView>& list);
std::string serialize_device_view_list(const std::vector<DeviceView>& list);

// ---- readers of JSON text (errors carry line and column) ----
Result<LocalUser> deserialize_local_user(std::string_view text);
Result<PairingToken> deserialize_pairing_token(std::string_view text);
Result<DeviceRecord> deserialize_device_record(std::string_view text);
Result<std::vector<LocalUser>> read_local_user_list(std::string_view text);
Result<std::vector<PairingToken>> read_pairing_token_list(std::string_view text);
Result<std::vector<DeviceRecord>> read_device_record_list(std::string_view text);

}  // namespace novra::model
