// Records that are each the whole content of one small data file:
// host.json and rendezvous.json (host mode), bridge.json (the bridge for
// which a connection QR is issued) and app_lock.json (the PIN lock).
// They are read only from file text; the three the application writes are
// written in the indented style.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace novra::model {

template <class R>
class RecordSpec;

// host.json: the identity of the bridge this computer hosts.
struct HostState {
  std::string name;
  std::string svcId;        // 32 lower-case hex digits, new at every rotation
  std::uint16_t bridgePort = 0;
  std::string keyHash;      // SHA-256 hex of the access key (never the key)
  std::string createdAt;    // time text with the local offset
  std::string keyRotatedAt;
  bool windowLocal = false; // written only when true
  bool operator==(const HostState&) const = default;
};

// rendezvous.json: the relay entrance of the tunnel client.
struct Rendezvous {
  std::string id;
  std::string addr;
  std::string transport;
  std::string sni;
  std::string x25519;
  std::string mlkem;
  std::string psk;    // written also when empty
  std::string svyaz;  // written only when not empty
  bool operator==(const Rendezvous&) const = default;
};

// bridge.json as create_bridge_connect_qr reads it (no writer).
struct BridgeProfile {
  std::string url;
  std::string key;
  std::optional<std::string> name;
  bool operator==(const BridgeProfile&) const = default;
};

// app_lock.json. A PIN is set when pinHash and salt are both set and not
// empty; the record read from "{}" is "no PIN".
struct LockFile {
  std::optional<std::string> pinHash;
  std::optional<std::string> salt;
  std::uint32_t failedAttempts = 0;
  std::int64_t lockoutUntil = 0;  // Unix seconds; 0: no lockout
  bool operator==(const LockFile&) const = default;
};

const RecordSpec<HostState>& spec_of(const HostState*);
const RecordSpec<Rendezvous>& spec_of(const Rendezvous*);
const RecordSpec<BridgeProfile>& spec_of(const BridgeProfile*);
const RecordSpec<LockFile>& spec_of(const LockFile*);

// Whole file texts, object or array form.
Result<HostState> deserialize_host_state(std::string_view text);
Result<Rendezvous> deserialize_rendezvous(std::string_view text);
Result<BridgeProfile> deserialize_bridge_profile(std::string_view text);
Result<LockFile> deserialize_lock_file(std::string_view text);

// Indented texts, exactly what the files hold (no final line break).
std::string serialize_host_state_pretty(const HostState& h);
std::string serialize_rendezvous_pretty(const Rendezvous& r);
std::string serialize_lock_file_pretty(const LockFile& l);

bool lock_file_pin_set(const LockFile& l);

}  // namespace novra::model
