/*
 * Serves the pages' two updater commands on top of the self-updater. "check" asks the manifests
 * and stores any offer under a fresh numeric handle in a process-wide map guarded by a mutex.
 * "download_and_install" looks that handle up, copies the offer out under the lock and runs the
 * install, turning its progress callbacks into shell events. So a page must call check before it
 * installs. Handles are never removed, so one stays usable for the life of the process. Settings
 * are rebuilt on each call.
 */
#include "update/updater.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "context/config.hpp"
#include "model/json_reader.hpp"
#include "platform/events.hpp"
#include "shell/app_log.hpp"

namespace novra::update {

using nlohmann::json;

namespace {

// Updates found by check, by handle, for the life of the process (a page
// keeps at most one; a handful of checks cost a few hundred bytes each).
struct Found {
  std::mutex mutex;
  // Entries are only ever added, so a handle handed to a page never goes stale.
  std::map<long long, Offer> offers;
  // Starts at 1 and grows by one for each found offer, so a handle is never reused, even when the
  // same release is found twice.
  long long next = 1;
};
Found& found() {
  static Found f;
  return f;
}

}  // namespace

Settings updater_settings() {
  // The endpoints keep their configured order, which check relies on because the first address
  // that answers decides.
  const json cfg = model::parse_json(context::updater_settings_json()).value();
  Settings s;
  for (const auto& e : cfg["endpoints"]) s.endpoints.push_back(e.get<std::string>());
  s.pubkey = cfg["pubkey"].get<std::string>();
#ifdef NOVRA_TEST_HOOKS
  if (const char* key = std::getenv("NOVRA_TEST_UPDATE_PUBKEY"); key && *key) s.pubkey = key;
#endif
  s.current_version = std::string(context::kVersion);
  s.install_dir = running_install_dir();
  s.program = running_program();
  return s;
}

Result<std::string> updater_command(platform::Shell& shell, std::string_view window_label, std::string_view cmd,
                                    const json& args) {
  (void)window_label;
  if (cmd == "check") {
    auto r = check(updater_settings());
    if (!r) {
      app_log("update", "проверка обновлений не удалась: " + r.error());
      return fail(r.error());
    }
    // No newer release gives the JSON literal null, not an error.
    if (!*r) return std::string("null");
    const Offer& offer = **r;
    long long rid;
    {
      std::lock_guard lock(found().mutex);
      rid = found().next++;
      found().offers[rid] = offer;
    }
    // A manifest that does not parse again gives a null rawJson instead of failing the check.
    json raw = model::parse_json_or_discarded(offer.manifest_json);
    return json({{"rid", rid},
                 {"currentVersion", offer.current_version},
                 {"version", offer.version},
                 {"date", offer.date.empty() ? json(nullptr) : json(offer.date)},
                 {"body", offer.notes},
                 {"rawJson", raw.is_discarded() ? json(nullptr) : raw}})
        .dump();
  }
  if (cmd == "download_and_install") {
    // When args is not an object, or it has no rid, rid is null, so the lookup below reports the
    // update as not found.
    const json rid = args.is_object() ? args.value("rid", json()) : json();
    const json channel = args.is_object() ? args.value("onEvent", json()) : json();
    Offer offer;
    {
      std::lock_guard lock(found().mutex);
      // A non-integer rid, such as 1.5 or "1", is treated as unknown.
      auto it = rid.is_number_integer() ? found().offers.find(rid.get<long long>()) : found().offers.end();
      if (it == found().offers.end()) return fail("Обновление не найдено: проверьте обновления ещё раз");
      // The offer is copied out so that the long install runs without holding the mutex, and other
      // checks are not blocked meanwhile.
      offer = it->second;
    }
    // A null data leaves out the "data" key, which is how "Finished" is sent. The references stay
    // valid because the install runs synchronously inside this call.
    auto send = [&](const char* event, json data) {
      json payload{{"channel", channel}, {"event", event}};
      if (!data.is_null()) payload["data"] = std::move(data);
      platform::emit_event(shell, platform::kUpdaterProgress, payload.dump());
    };
    Progress progress;
    progress.started = [&](std::optional<std::uint64_t> length) {
      // An unknown length sends an empty object, so contentLength is absent rather than null.
      send("Started", length ? json{{"contentLength", *length}} : json::object());
    };
    progress.chunk = [&](std::uint64_t n) { send("Progress", json{{"chunkLength", n}}); };
    progress.finished = [&] { send("Finished", nullptr); };
    if (auto st = download_and_install(updater_settings(), offer, progress); !st) {
      app_log("update", "обновление до " + offer.version + " не удалось: " + st.error());
      return fail(st.error());
    }
    return std::string("null");
  }
  return fail("Command plugin:updater|" + std::string(cmd) + " not implemented");
}

}  // namespace novra::update
