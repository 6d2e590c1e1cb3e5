#include "phone/state_files.hpp"

#include <sys/stat.h>

#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "shell/pin_hash.hpp"

namespace novra::phone {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLocalUsers = "local_users.json";
constexpr std::string_view kPairing = "pairing.json";
constexpr std::string_view kDevices = "devices.json";

Result<fs::path> file_in_data_dir(std::string_view name) {
  fs::path dir = TRY(ensure_app_data_dir());
  return dir / std::string(name);
}

// The whole file as text: nullopt when there is nothing to read (missing,
// empty, only white space), else the text for the list reader.
Result<std::optional<std::string>> read_list_file(std::string_view name) {
  fs::path path = TRY(file_in_data_dir(name));
  auto bytes = read_state_file(path);
  if (!bytes) return fail("Чтение " + std::string(name) + ": " + bytes.error());
  if (!*bytes) return std::optional<std::string>();
  if (!is_valid_utf8(**bytes))
    return fail("Чтение " + std::string(name) + ": файл не является текстом в кодировке UTF-8");
  if (model::is_blank(**bytes)) return std::optional<std::string>();
  return std::move(*bytes);
}

template <class R>
Result<std::vector<R>> load_list(std::string_view name,
                                 Result<std::vector<R>> (*reader)(std::string_view)) {
  auto text = TRY(read_list_file(name));
  if (!text) return std::vector<R>{};
  auto list = reader(*text);
  if (!list) return fail("Разбор " + std::string(name) + ": " + list.error());
  return std::move(*list);
}

}  // namespace

std::string token_hash(std::string_view token) { return sha256_hex(token); }

Result<fs::path> local_users_path() { return file_in_data_dir(kLocalUsers); }
Result<fs::path> pairing_tokens_path() { return file_in_data_dir(kPairing); }
Result<fs::path> devices_path() { return file_in_data_dir(kDevices); }

std::mutex& local_users_lock() {
  static std::mutex m;
  return m;
}
std::mutex& pairing_lock() {
  static std::mutex m;
  return m;
}
std::mutex& devices_lock() {
  static std::mutex m;
  return m;
}

Result<std::vector<LocalUser>> load_local_users() {
  return load_list<LocalUser>(kLocalUsers, &model::read_local_user_list);
}

Status save_local_users(const std::vector<LocalUser>& users) {
  fs::path path = TRY(local_users_path());
  // The file holds password hashes: a save cut short must not leave it
  // empty or half-written (every local user would be locked out), so it goes
  // through the crash-safe writer like the other state files.
  auto written = write_file_atomic(path, model::serialize_local_user_list(users));
  if (!written) return fail("Запись local_users.json: " + written.error());
  return {};
}

Result<std::vector<PairingToken>> load_pairing_tokens() {
  auto tokens = TRY(load_list<PairingToken>(kPairing, &model::read_pairing_token_list));
  std::size_t converted = 0;
  for (PairingToken& t : tokens) {
    if (!t.token.empty() && !t.tokenHash) {
      t.tokenHash = token_hash(t.token);
      t.token.clear();
      ++converted;
    }
  }
  if (converted) {
    // A failed save only means the plain tokens stay on disk until the next
    // load tries again; the tokens themselves are usable either way.
    (void)save_pairing_tokens(tokens);
    app_log("pairing", "pairing-токенов переведено на хранение хэшем: " + std::to_string(converted));
  }
  return tokens;
}

Status save_pairing_tokens(const std::vector<PairingToken>& tokens) {
  fs::path path = TRY(pairing_tokens_path());
  return write_file_atomic(path, model::serialize_pairing_token_list(tokens));
}

Result<std::shared_ptr<const std::vector<DeviceRecord>>> read_devices() {
  using Snapshot = std::shared_ptr<const std::vector<DeviceRecord>>;
  struct Cached {
    fs::path path;
    struct stat identity {};
    Snapshot list;
  };
  static std::mutex cache_mutex;
  static std::optional<Cached> cache;
  fs::path path = TRY(devices_path());
  // The identity is taken before the read: should the file change in
  // between, the list kept is newer than its identity and the next call
  // reads again. Never the other way round.
  struct stat now {};
  bool known = ::lstat(path.c_str(), &now) == 0;
  auto same = [&](const struct stat& a) {
    return a.st_dev == now.st_dev && a.st_ino == now.st_ino && a.st_size == now.st_size &&
           a.st_mtim.tv_sec == now.st_mtim.tv_sec && a.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
  };
  if (known) {
    std::lock_guard guard(cache_mutex);
    if (cache && cache->path == path && same(cache->identity)) return cache->list;
  }
  Snapshot list = std::make_shared<const std::vector<DeviceRecord>>(
      TRY(load_list<DeviceRecord>(kDevices, &model::read_device_record_list)));
  if (known) {
    std::lock_guard guard(cache_mutex);
    cache = Cached{path, now, list};
  }
  return list;
}

Result<std::vector<DeviceRecord>> load_devices() { return *TRY(read_devices()); }

Status save_devices(const std::vector<DeviceRecord>& devices) {
  fs::path path = TRY(devices_path());
  return write_file_atomic(path, model::serialize_device_record_list(devices));
}

}  // namespace novra::phone
