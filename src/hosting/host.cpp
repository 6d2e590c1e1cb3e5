/*
 * Sets up and maintains the host folder: made private on access, with host.json, access-key,
 * clients.json, rendezvous.json and create-once key files. host_ensure_init takes HostLock and
 * runs host_init, which fills in missing subfolders and key files, then reconciles host.json with
 * access-key or, when either cannot be read, builds a whole new identity with create_identity.
 * Every read goes straight to disk; rewrites go through write_file_atomic, and write_if_changed
 * skips a write whose bytes already match. HostLock pairs a process mutex with an flock on
 * host.lock so threads and other processes take turns.
 */
#include "hosting/host.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "hosting/deployment.hpp"
#include "model/json_writer.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "shell/pin_hash.hpp"
#include "shell/private_file.hpp"
#include "shell/process.hpp"
#include "shell/whole_file.hpp"

namespace novra::hosting {

namespace {

// host_init creates each of these; errors are discarded there, so a missing subfolder does not
// stop initialisation.
constexpr std::string_view kSubfolders[] = {"history", "files", "devices", "avatars", "tenants", "logs"};

// symlink_status does not follow a link, so a dangling link counts as present; when the status
// query itself fails the entry counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// host.json of `folder`; `damaged` tells a file that was read but is no
// `HostState` from one that could not be read. Read as every state file is:
// a link planted in its place is refused, not followed.
Result<model::HostState> read_host_state_at(const fs::path& folder, bool* damaged = nullptr) {
  if (damaged) *damaged = false;
  // An error means the read failed; an empty optional means no file, reported as ENOENT.
  auto bytes = read_state_file(folder / "host.json");
  if (!bytes) return fail("host.json: " + bytes.error());
  if (!*bytes) return fail("host.json: " + os_error_text(ENOENT));
  auto state = model::deserialize_host_state(**bytes);
  if (!state) {
    // Set only when bytes were read but did not parse, so host_init renames only a file that
    // really held something.
    if (damaged) *damaged = true;
    return fail("host.json разбор: " + state.error());
  }
  return state;
}

Result<std::string> read_access_key_at(const fs::path& folder) {
  auto bytes = read_state_file(folder / "access-key");
  if (!bytes) return fail("access-key: " + bytes.error());
  if (!*bytes) return fail("access-key: " + os_error_text(ENOENT));
  return std::string(model::trim_unicode(lossy_utf8(**bytes)));
}

std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  // Expects lower-case hex, as random_hex produces: "0a1f" gives the bytes 0x0a and 0x1f; an odd
  // trailing digit is dropped by the loop bound.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

// Runs "/bin/hostname -s" with a 5 s timeout and a 4096-byte output cap; a failed run or blank
// output gives the fixed fallback name.
std::string host_name() {
  process::Invocation plan;
  plan.program = "/bin/hostname";
  plan.args = {"-s"};
  plan.output_limit = 4096;
  auto out = process::run(plan, std::chrono::seconds(5));
  if (!out) return "NOVRA Host";
  std::string name(model::trim_unicode(lossy_utf8(out->out)));
  return name.empty() ? "NOVRA Host" : name;
}

Status write_access_key(const fs::path& folder, const std::string& key) {
  return write_file_atomic(folder / "access-key", key);
}

// A complete new identity; nothing of an old host.json is reused.
Result<model::HostState> create_identity(const fs::path& folder) {
  // access-key is written before host.json, so host.json never names the hash of a key that is not
  // on disk; clients.json follows last.
  std::string key = new_access_key();
  model::HostState state;
  state.name = host_name();
  state.svcId = random_hex(16);
  // TRY returns before any file is written when no port can be picked.
  state.bridgePort = TRY(pick_free_port());
  state.keyHash = host_key_hash(key);
  state.createdAt = host_time_now();
  state.keyRotatedAt = host_time_now();
  TRY(write_access_key(folder, key));
  TRY(write_file_atomic(folder / "host.json", model::serialize_host_state_pretty(state)));
  TRY(write_if_changed(folder / "clients.json", clients_json_text(state)));
  app_log("host", "host-режим инициализирован: svcId=" + state.svcId +
                      " порт моста=" + std::to_string(state.bridgePort));
  return state;
}

}  // namespace

Result<fs::path> host_home_dir() { return home_dir(); }

Result<fs::path> host_dir() {
  fs::path home = TRY(host_home_dir());
  fs::path folder = home / kDataFolderName / "host";
  TRY(ensure_dir(folder, path_text(folder)));
  // A folder made by an older build may be open to others: it holds keys.
  struct stat st {};
  // Only the group and other bits are tested; a failing stat or chmod is ignored and the folder is
  // still returned.
  if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);
  return folder;
}

std::string random_hex(std::size_t n) { return random_token_hex(n); }

std::string host_key_hash(std::string_view key) { return sha256_hex(key); }

std::string new_access_key() { return "nrx_" + random_hex(24); }

std::string host_time_now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&t, &local);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is seconds east of UTC; -9000 gives '-', 9000/3600 = 2 hours and (9000 % 3600)/60 =
  // 30 minutes, so "-02:30". The tail reads e.g. ".000000042+03:00".
  long off = local.tm_gmtoff;
  char tail[32];
  std::snprintf(tail, sizeof tail, ".%09lld%c%02ld:%02ld", static_cast<long long>(nanos), off < 0 ? '-' : '+',
                (off < 0 ? -off : off) / 3600, ((off < 0 ? -off : off) % 3600) / 60);
  return std::string(head) + tail;
}

Result<model::HostState> read_host_state() { return read_host_state_at(TRY(host_dir())); }

Status write_host_state(const model::HostState& state) {
  fs::path folder = TRY(host_dir());
  return write_file_atomic(folder / "host.json", model::serialize_host_state_pretty(state));
}

Result<std::string> read_access_key() { return read_access_key_at(TRY(host_dir())); }

model::Rendezvous default_rendezvous() {
  model::Rendezvous r;
  r.id = deployment::rendezvous_id();
  r.addr = deployment::rendezvous_addr();
  r.transport = deployment::rendezvous_transport();
  r.sni = deployment::rendezvous_sni();
  r.x25519 = deployment::rendezvous_x25519();
  r.mlkem = deployment::rendezvous_mlkem();
  r.psk = deployment::rendezvous_psk();
  return r;
}

model::Rendezvous read_rendezvous() {
  auto folder = host_dir();
  if (!folder) return default_rendezvous();
  // Any failure falls back to the built-in entry: no host folder, a file that cannot be read or is
  // over 1 MiB (1u << 20), or one that does not parse.
  auto bytes = read_file_bytes(*folder / "rendezvous.json", 1u << 20, false);
  if (!bytes) return default_rendezvous();
  auto r = model::deserialize_rendezvous(*bytes);
  return r ? *r : default_rendezvous();
}

Status write_key_file(const fs::path& path, std::string_view bytes) {
  // The temporary name carries the pid and a per-process counter, so concurrent writers in one or
  // several processes never share a temporary file.
  static std::atomic<unsigned long long> counter{0};
  std::string name = path.has_filename() ? path_text(path.filename()) : std::string("key");
  fs::path temp = path.parent_path() /
                  ("." + name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  if (auto written = write_new_private_file(temp, bytes); !written) {
    std::error_code ec;
    fs::remove(temp, ec);
    return fail("Не удалось записать ключ " + name + ": " + written.error());
  }
  // link fails with EEXIST when the key already exists; that counts as success and leaves the
  // existing file untouched, which gives the create-once rule.
  int rc = ::link(temp.c_str(), path.c_str());
  // Saved before fs::remove, which may overwrite errno.
  int e = errno;
  std::error_code ec;
  fs::remove(temp, ec);
  if (rc != 0 && e != EEXIST) return fail("Не удалось положить ключ " + name + ": " + os_error_text(e));
  return {};
}

// Exactly one client entry: a fixed id and login plus the state's keyHash and name.
std::string clients_json_text(const model::HostState& state) {
  std::string out;
  model::JsonWriter w(out, model::Style::pretty);
  w.begin_object();
  w.key("clients");
  w.begin_array();
  w.begin_object();
  w.key("id");
  w.string("novra");
  w.key("keyHash");
  w.string(state.keyHash);
  w.key("login");
  w.string("owner");
  w.key("name");
  w.string(state.name);
  w.end_object();
  w.end_array();
  w.end_object();
  return out;
}

Status write_clients_json(const model::HostState& state) {
  fs::path folder = TRY(host_dir());
  return write_if_changed(folder / "clients.json", clients_json_text(state));
}

Status write_if_changed(const fs::path& path, std::string_view bytes) {
  // At most size + 1 bytes are read, so a longer file cannot compare equal; a failed read leads to
  // a write.
  if (auto old = read_file_bytes(path, bytes.size() + 1, false); old && *old == bytes) return {};
  return write_file_atomic(path, bytes);
}

Result<model::HostState> host_init(const fs::path& folder) {
  for (auto name : kSubfolders) {
    std::error_code ec;
    fs::create_directories(folder / name, ec);
  }
  // owner.key and relay.key hold 64 hex characters as text; connections.key below holds the 32 raw
  // bytes those digits encode.
  for (const char* name : {"owner.key", "relay.key"})
    if (!entry_exists(folder / name)) TRY(write_key_file(folder / name, random_hex(32)));
  if (!entry_exists(folder / "connections.key"))
    TRY(write_key_file(folder / "connections.key", hex_to_bytes(random_hex(32))));
  if (!entry_exists(folder / "rendezvous.json"))
    (void)write_file_in_place(folder / "rendezvous.json", model::serialize_rendezvous_pretty(default_rendezvous()));

  bool damaged = false;
  auto state = read_host_state_at(folder, &damaged);
  auto key = read_access_key_at(folder);
  // Both files are needed to keep the identity; when access-key cannot be read, even a valid
  // host.json is replaced by create_identity.
  if (state && key) {
    if (key->empty()) {
      // A blank key would let anyone in who presents an empty key: issue a
      // real one and keep the rest of the identity.
      std::string fresh = new_access_key();
      TRY(write_access_key(folder, fresh));
      state->keyHash = host_key_hash(fresh);
      state->keyRotatedAt = host_time_now();
      TRY(write_file_atomic(folder / "host.json", model::serialize_host_state_pretty(*state)));
      app_log("host", "access-key пуст — выпущен новый ключ доступа");
    } else if (host_key_hash(*key) != state->keyHash) {
      // A rotation stopped between writing access-key and host.json: the
      // key in access-key is the one cards carry, so the bridge must get it.
      state->keyHash = host_key_hash(*key);
      TRY(write_file_atomic(folder / "host.json", model::serialize_host_state_pretty(*state)));
      app_log("host", "keyHash в host.json не совпадал с access-key — исправлен по access-key");
    }
    TRY(write_if_changed(folder / "clients.json", clients_json_text(*state)));
    return state;
  }
  // A host.json that could not be read at all is not renamed; create_identity writes over it.
  if (damaged) {
    std::error_code ec;
    fs::rename(folder / "host.json", folder / "host.json.bad", ec);
    app_log("host", state.error() + " — файл сохранён как host.json.bad, создаю новую личность хоста");
  }
  return create_identity(folder);
}

Result<model::HostState> host_ensure_init() {
  fs::path folder = TRY(host_dir());
  HostLock lock(folder);
  return host_init(folder);
}

Result<std::uint16_t> pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("Не удалось подобрать порт: " + os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Binding port 0 on loopback lets the kernel choose; getsockname reads the choice back and the
  // socket is closed, so only the number is returned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    int e = errno;
    ::close(fd);
    return fail("Не удалось подобрать порт: " + os_error_text(e));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(os_error_text(e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {
std::mutex& host_init_lock() {
  static std::mutex mu;
  return mu;
}
}  // namespace

// local_ locks the process mutex in the initializer, before the flock; in the destructor the fd
// closes first and the mutex unlocks afterwards. Retries only on EINTR; on any other flock error
// the mutex alone holds.
HostLock::HostLock(const fs::path& folder) : local_(host_init_lock()) {
  fd_ = ::open((folder / "host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0)
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

HostLock::~HostLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the description releases the flock
}

}  // namespace novra::hosting
