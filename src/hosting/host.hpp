// The host folder and the hosted bridge's identity: ~/.novra-agents/host
// with host.json (`HostState`), rendezvous.json, the access key, the three
// key files the bridge server reads and clients.json, its list of accepted
// clients.
//
// What callers can rely on:
// - Private from creation: the host folder is 0700; the key files, the
//   access key, host.json, clients.json and rendezvous.json are 0600.
// - A key file (owner.key, relay.key, connections.key) is created once and
//   never replaced, not even when it is empty or damaged.
// - host.json and access-key are replaced through the crash-safe writer;
//   clients.json is rewritten (same way) only when its bytes change.
// - Every read is fresh from disk; nothing is cached between calls.
// - `host_ensure_init`, the access rotation and every rewrite of host.json
//   hold `HostLock`: one mutex of this process plus an flock on the folder's
//   lock file, so a second process (`--host-rotate` while the application
//   runs) never interleaves with them.
// - A host.json that does not read is kept as host.json.bad before a new
//   identity replaces it; a `keyHash` that does not match access-key (a
//   rotation interrupted between its writes) is repaired from access-key,
//   so the card and the bridge always agree on the key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "model/host_records.hpp"
#include "result.hpp"

namespace novra::hosting {

namespace fs = std::filesystem;

// The profile folder, or "Не удалось определить домашнюю директорию".
Result<fs::path> host_home_dir();
// <profile>/.novra-agents/host, created (0700) with its parents;
// "Не удалось создать {}: {}" when that fails.
Result<fs::path> host_dir();

// n random bytes as 2n lower-case hex digits.
std::string random_hex(std::size_t n);
// SHA-256 of the key's bytes as 64 lower-case hex digits.
std::string host_key_hash(std::string_view key);
// "nrx_" followed by 48 lower-case hex digits.
std::string new_access_key();
// The local time now, RFC 3339 with the local offset and fractional seconds.
std::string host_time_now();

// host.json of the host folder: "host.json: {}" when it cannot be read,
// "host.json разбор: {}" when it is not a valid `HostState`.
Result<model::HostState> read_host_state();
// Indented JSON to host.json through the crash-safe writer. Callers hold
// HostLock.
Status write_host_state(const model::HostState& state);
// access-key trimmed of surrounding white space; "access-key: {}".
Result<std::string> read_access_key();
// rendezvous.json, or the built-in entry when it cannot be used.
model::Rendezvous read_rendezvous();
model::Rendezvous default_rendezvous();

// Create-once write of a key file (never replaces an existing one).
Status write_key_file(const fs::path& path, std::string_view bytes);
// clients.json from the state, written only when its bytes change.
Status write_clients_json(const model::HostState& state);
// The bytes of clients.json for a state.
std::string clients_json_text(const model::HostState& state);

// Sets the folder up and re-checks it (see the header). Callers hold HostLock.
Result<model::HostState> host_init(const fs::path& folder);
// host_dir, then host_init under HostLock. Safe to call any number of times.
Result<model::HostState> host_ensure_init();

// A free TCP port on 127.0.0.1; "Не удалось подобрать порт: {}".
Result<std::uint16_t> pick_free_port();

// Writes `bytes` to `path` through the crash-safe writer unless the file
// already holds exactly them. The error is "Не удалось записать {}: {}".
Status write_if_changed(const fs::path& path, std::string_view bytes);

// Serialises identity work across threads and processes (see the header).
// The flock is taken on "<host folder>/host.lock"; when that file cannot be
// opened the process-wide mutex alone still holds.
class HostLock {
 public:
  explicit HostLock(const fs::path& folder);
  ~HostLock();
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

 private:
  std::unique_lock<std::mutex> local_;
  int fd_ = -1;
};

}  // namespace novra::hosting
