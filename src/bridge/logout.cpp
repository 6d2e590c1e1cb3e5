/*
 * Signs the window out of its bridge and reports the stored sign-in. bridge_logout_session does
 * the work in a fixed order: it drops caches, hands the stored refresh token to
 * take_refused_refresh_token, tells the bridge on a detached thread, strips secret-looking keys
 * from prefs.json, then advances the account generation under its lock, clears the caches again,
 * deletes session.json under session_lock and moves the history folder aside. bridge_logout and
 * bridge_logout_refused take login_lock before calling it. bridge_session_status only reads
 * session.json, using parse_rfc3339 on "expiresAt" to tell a stale sign-in.
 */
#include "bridge/logout.hpp"

#include <nlohmann/json.hpp>

#include <ctime>
#include <thread>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_agents.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/password_login.hpp"
#include "bridge/session_file.hpp"
#include "bridge/session_refresh.hpp"
#include "bridge/set_aside.hpp"
#include "bridge/shared_clients.hpp"
#include "bridge/text_util.hpp"
#include "model/json_reader.hpp"
#include "model/plain_values.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/prefs.hpp"

namespace novra::bridge {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs on a detached thread, so sign-out never waits for the bridge; the answer and any transport
// failure are discarded.
void bridge_call_thread_main(std::string address, std::string token) {
  http::Request r = bridge_post(address + "/auth/logout");
  r.timeout = std::chrono::seconds(4);
  r.headers.emplace_back("Authorization", "Bearer " + token);
  (void)http_agent().send(r);
}

// Does nothing when the prefs path is unknown, the file is absent or unreadable, or it is not a
// JSON object; otherwise rewrites it with only the non-secret keys and restricts its access list.
void clean_prefs() {
  auto path = local_prefs_path();
  if (!path) return;
  std::error_code ec;
  if (!fs::exists(*path, ec)) return;
  auto read = read_state_file(*path);
  if (!read || !*read) return;
  auto v = model::parse_json(**read);
  if (!v || !v->is_object()) return;
  json kept = json::object();
  for (auto& [key, value] : v->items()) {
    // Matching is on the lowercased name: "refreshToken" becomes "refreshtoken" and is dropped for
    // containing "token", "SessionId" for "session", while "theme" is kept.
    std::string low = model::ascii_lower(key);
    bool secret = low.find("token") != std::string::npos || low.find("session") != std::string::npos ||
                  low.find("secret") != std::string::npos || low.find("password") != std::string::npos;
    if (!secret) kept[key] = value;
  }
  (void)local_prefs_write(kept);  // a new file renamed over the old one
  restrict_file_acl(*path);
}

// Moves the history folder into a dated folder; false when it stays.
bool set_history_aside(const fs::path& data) {
  fs::path history = data / "history";
  std::error_code ec;
  if (!fs::exists(history, ec)) return true;
  // An empty folder needs no move; if emptiness cannot be checked (ec set), the move is still
  // tried.
  if (fs::is_empty(history, ec) && !ec) return true;
  auto aside = make_set_aside_folder("history-do-vyhoda");
  if (!aside) return false;
  fs::rename(history, *aside, ec);
  // The aside folder was already created, so a failed rename removes it again to avoid leaving an
  // empty one behind.
  if (ec) {
    fs::remove(*aside, ec);
    return false;
  }
  app_log("bridge", "выход: переписка отложена в " + aside->string());
  return true;
}

// A missing, non-string or unparsable "expiresAt" counts as not stale; only a parsed time before
// now is stale.
bool is_stale(const json& session) {
  auto it = session.find("expiresAt");
  if (it == session.end() || !it->is_string()) return false;
  auto when = parse_rfc3339(it->get<std::string>());
  return when && *when < static_cast<long long>(std::time(nullptr));
}

}  // namespace

std::optional<long long> parse_rfc3339(std::string_view t) {
  // Reads n ASCII digits at pos; nullopt when they would run past the end or any is not a digit.
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), s = digits(17, 2);
  // Fields sit at fixed positions ("YYYY-MM-DDThh:mm:ss"); size 20 or more guarantees t[19] exists
  // for the fraction or zone.
  if (!y || !mo || !d || !h || !mi || !s || t.size() < 20) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  // A day of 31 is accepted in any month, and a seconds value of 60 is allowed as RFC 3339
  // permits.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t i = 19;
  // Fraction digits are required after a '.', but their value is ignored: the result has whole
  // seconds only.
  if (t[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  long long offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    // The offset must be exactly "+hh:mm" or "-hh:mm": hours at i+1, colon at i+3, minutes at i+4.
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || i + 3 >= t.size() || t[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // Example: "-05:30" gives -(5*3600 + 30*60) = -19800; subtracting it below adds 19800 seconds
    // to reach UTC.
    offset = (t[i] == '+' ? 1 : -1) * (*oh * 3600LL + *om * 60LL);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *s;
  // timegm reads the fields as UTC, and removing the zone offset turns local wall time into
  // seconds since 1970.
  return static_cast<long long>(timegm(&tm)) - offset;
}

Status bridge_logout_session() {
  forget_history_cache(data_path());
  connectors_clear_failed_downloads();
  zura_erase_after_novra_change();
  fs::path data = TRY(data_dir());
  fs::path path = data / "session.json";

  auto read = read_state_file(path);
  if (read && *read) {
    // The stored refresh token goes to take_refused_refresh_token before the file is deleted; its
    // answer is ignored here.
    if (auto refresh = session_refresh_token(**read)) (void)take_refused_refresh_token(*refresh);
    auto v = model::parse_json(**read);
    // A session marked "link": true is never told about the sign-out; others are only when
    // "bridgeUrl" is a string and the token is not empty.
    bool link = v && v->is_object() && v->contains("link") && (*v)["link"] == true;
    if (v && v->is_object() && !link) {
      std::string url = trim_trailing_slashes(model::text_member(*v, "bridgeUrl"));
      std::string token = model::text_member(*v, "sessionToken");
      if (v->contains("bridgeUrl") && (*v)["bridgeUrl"].is_string() && !token.empty()) {
        try {
          // If the thread cannot start, the function fails before prefs or session.json are
          // touched.
          std::thread(bridge_call_thread_main, url, token).detach();
        } catch (const std::system_error&) {
          return fail("Не удалось запустить выход из моста: нет ресурсов для потока");
        }
      }
    }
  }

  clean_prefs();

  // The generation lock is held until the function returns, so deletion and the history move
  // happen under the new generation; caches are cleared again under it to drop anything stored
  // meanwhile.
  std::unique_lock gen(account_generations_lock());
  advance_account_generation_locked();
  forget_history_cache(data_path());
  connectors_clear_failed_downloads();

  std::error_code ec;
  // An error other than "not found" counts as existing, so deletion is still attempted; a file
  // already gone is not an error.
  bool exists = fs::exists(path, ec) || (ec && ec != std::errc::no_such_file_or_directory);
  if (exists) {
    std::lock_guard lock(session_lock());
    std::error_code rm;
    fs::remove(path, rm);
    if (rm && rm != std::errc::no_such_file_or_directory)
      return fail("Не удалось удалить session.json: " + rm.message());
  }
  // A history folder that cannot be set aside is only logged; the sign-out still succeeds.
  if (!set_history_aside(data)) app_log("bridge", "выход: не удалось очистить локальный кэш чатов");
  return clear_agent_list();
}

Status bridge_logout() {
  std::lock_guard lock(login_lock());
  return bridge_logout_session();
}

// True only when a refresh token is stored, take_refused_refresh_token accepts it and the sign-out
// succeeds; false when there is no file or no refresh token.
Result<bool> bridge_logout_refused() {
  std::lock_guard lock(login_lock());
  fs::path path = TRY(session_path());
  auto read = read_state_file(path);
  if (!read || !*read) return false;
  auto refresh = session_refresh_token(**read);
  if (!refresh) return false;
  if (!take_refused_refresh_token(*refresh)) return false;
  TRY_STATUS(bridge_logout_session());
  return true;
}

// Example: an expired session with a refresh token reports loggedIn true with stale true; expired
// without one reports only loggedIn false. Non-string "bridgeUrl" or "login" becomes null;
// "tenant" is copied whatever its type.
Result<json> bridge_session_status() {
  fs::path path = TRY(session_path());
  json signed_out = {{"loggedIn", false}};
  auto read = read_state_file(path);
  if (!read || !*read) return signed_out;
  auto v = model::parse_json(**read);
  if (!v || !v->is_object()) return signed_out;
  if (model::text_member(*v, "sessionToken").empty()) return signed_out;
  bool stale = is_stale(*v);
  if (stale && model::text_member(*v, "refreshToken").empty()) return signed_out;
  json out = json::object();
  out["bridge"] = v->contains("bridgeUrl") && (*v)["bridgeUrl"].is_string() ? (*v)["bridgeUrl"] : json();
  out["link"] = v->contains("link") && (*v)["link"] == true;
  out["local"] = session_is_own_bridge_window(*v);
  out["loggedIn"] = true;
  out["login"] = v->contains("login") && (*v)["login"].is_string() ? (*v)["login"] : json();
  out["stale"] = stale;
  out["tenant"] = v->contains("tenant") ? (*v)["tenant"] : json();
  return out;
}

}  // namespace novra::bridge
