/*
 * Routes each phone API request. api_handle_request splits the target and api_route lets pairing
 * and login through without a token. Every other route needs a valid Bearer device token and is
 * dispatched by method and segments; each status is logged. Login is throttled per client address
 * in one table guarded by one mutex. api_login_throttle rejects early, reserve_login_attempt
 * counts an attempt before the password is checked, and clear_login_failures_of forgets the
 * address after a success.
 */
#include "phone/api_router.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "model/unicode.hpp"
#include "phone/agent_routes.hpp"
#include "phone/devices.hpp"
#include "phone/local_users.hpp"
#include "phone/pairing.hpp"
#include "phone/push_support.hpp"
#include "phone/send_route.hpp"
#include "shell/app_log.hpp"

namespace novra::phone {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr unsigned kThrottleFailures = 5;
constexpr std::chrono::seconds kThrottleWindow{60};

struct LoginFailures {
  // The time of the latest counted attempt; the window is measured from it, not from the first
  // failure.
  unsigned failures = 0;
  Clock::time_point last;
};

std::mutex& failures_mutex() {
  static std::mutex m;
  return m;
}
// std::less<> lets api_login_throttle look up a string_view without building a string.
std::map<std::string, LoginFailures, std::less<>>& failures() {
  static std::map<std::string, LoginFailures, std::less<>> table;
  return table;
}
// Seconds added to the steady clock; it stays zero unless shift_login_clock changes it.
std::atomic<std::int64_t> g_clock_shift_s{0};

Clock::time_point now() { return Clock::now() + std::chrono::seconds(g_clock_shift_s.load()); }

// Takes one attempt of the address before its password is checked: the
// attempt counts as failed until the password proves right (a success then
// clears the address). Checked and counted under one lock, so attempts sent
// at the same moment cannot all pass the throttle before the first failure
// is counted: at most kThrottleFailures passwords are checked per address
// within the window. False: the address is blocked.
bool reserve_login_attempt(const std::string& client) {
  std::lock_guard guard(failures_mutex());
  auto& table = failures();
  auto t = now();
  // An address idle for the whole window starts again from nothing; without
  // this the table would keep one entry for every address that ever failed.
  std::erase_if(table, [&](const auto& e) { return t - e.second.last >= kThrottleWindow; });
  if (auto it = table.find(client); it != table.end() && it->second.failures >= kThrottleFailures) return false;
  // A new address on a full table evicts the entry with the oldest last attempt; an address
  // already present never evicts.
  if (table.size() >= kMaxLoginEntries && !table.contains(client)) {
    auto oldest = std::min_element(table.begin(), table.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    table.erase(oldest);
  }
  auto& entry = table[client];
  // Attempts one to five pass and leave failures at 1 to 5; a sixth within sixty seconds of the
  // fifth is refused by the check above.
  entry.failures += 1;
  entry.last = t;
  return true;
}

void clear_login_failures_of(const std::string& client) {
  std::lock_guard guard(failures_mutex());
  failures().erase(client);
}

ApiAnswer issued_answer(const IssuedDevice& d) {
  return api_response_json(200, json{{"deviceId", d.deviceId}, {"deviceToken", d.deviceToken}});
}

ApiAnswer pair_route(const ApiRequest& request) {
  auto parsed = api_read_json(request);
  if (!parsed) return parsed.error();
  std::string token = body_text(*parsed, "token");
  std::string device_name = body_text(*parsed, "deviceName");
  // A missing or non-string token gives 400 before any pairing lookup.
  if (token.empty()) return api_error(400, "Не указан token");
  auto issued = redeem_pairing_token(token, device_name);
  if (!issued) return api_error(401, issued.error());
  return issued_answer(*issued);
}

ApiAnswer login_route(const ApiRequest& request) {
  const std::string& client = request.client_key;
  // Checked before the body is read, so a blocked address costs no parsing; reserve_login_attempt
  // repeats the check under the same lock as the count.
  if (api_login_throttle(client)) return api_error(429, kLoginThrottledText);
  auto parsed = api_read_json(request);
  if (!parsed) return parsed.error();
  std::string login(model::trim_unicode(body_text(*parsed, "login")));
  std::string password = body_text(*parsed, "password");
  std::string device_name(model::trim_unicode(body_text(*parsed, "deviceName")));
  // Missing fields give 400 without counting an attempt; the password is not trimmed, unlike the
  // login and the device name.
  if (login.empty() || password.empty()) return api_error(400, "Не указан login или password");
  if (!reserve_login_attempt(client)) return api_error(429, kLoginThrottledText);
  if (!verify_local_user(login, password)) {
    app_log("api", "неудачный вход по логину с " + client);
    return api_error(401, "Неверный логин или пароль");
  }
  clear_login_failures_of(client);
  // Login "ops" with no device name names the device "ops (логин)".
  std::string name = device_name.empty() ? login + " (логин)" : device_name;
  auto issued = issue_device(name);
  if (!issued) return api_error(500, issued.error());
  app_log("api", "вход по логину '" + login + "' — выдан deviceToken");
  return issued_answer(*issued);
}

// The token of the first Authorization header that begins with "Bearer "
// exactly, trimmed; none when no header does.
std::optional<std::string> bearer_token(const ApiRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (model::ascii_lower(name) != "authorization") continue;
    // The header name is compared in any ASCII case but "Bearer " only exactly, so "bearer x" is
    // skipped and a later header may still supply the token.
    if (value.size() >= 7 && value.starts_with("Bearer ")) return std::string(model::trim_unicode(value.substr(7)));
  }
  return std::nullopt;
}

bool is(const std::vector<std::string>& segments, std::initializer_list<std::string_view> want) {
  // The lengths must match too, so "/api/agents/x" is not "/api/agents".
  return std::equal(segments.begin(), segments.end(), want.begin(), want.end());
}

// /api/agents/{id}/{leaf}: the id, or none.
const std::string* agent_leaf(const std::vector<std::string>& s, std::string_view leaf) {
  // The id is s[2] as sent, with no percent-decoding.
  if (s.size() == 4 && s[0] == "api" && s[1] == "agents" && s[3] == leaf) return &s[2];
  return nullptr;
}

}  // namespace

bool api_login_throttle(std::string_view client_key) {
  std::lock_guard guard(failures_mutex());
  auto it = failures().find(client_key);
  if (it == failures().end()) return false;
  // Checks the time as well, because stale entries are erased only by reserve_login_attempt; an
  // entry whose last attempt is sixty seconds old no longer blocks.
  return it->second.failures >= kThrottleFailures && now() - it->second.last < kThrottleWindow;
}

ApiAnswer api_route(const ApiRequest& request, const std::vector<std::string>& segments) {
  const std::string& method = request.method;
  if (method == "POST" && is(segments, {"api", "pair"})) return pair_route(request);
  if (method == "POST" && is(segments, {"api", "login"})) return login_route(request);
  // Every route below pairing and login needs a token, so an unknown path without one gets 401
  // rather than 404.
  auto token = bearer_token(request);
  if (!token) return api_error(401, "Требуется авторизация (Bearer-токен)");
  Authentication auth = authenticate_device(*token);
  if (auth.outcome == AuthOutcome::Expired) return api_error(401, "Токен устройства истёк, переподключите телефон");
  if (auth.outcome == AuthOutcome::Invalid) return api_error(401, "Недействительный или отозванный токен");
  if (method == "GET") {
    if (is(segments, {"api", "agents"})) return api_list_agents();
    if (auto id = agent_leaf(segments, "history")) return api_history(*id);
    if (auto id = agent_leaf(segments, "status")) return api_agent_status(*id);
  } else if (method == "POST") {
    if (auto id = agent_leaf(segments, "send")) return api_send(request, *id);
    // The push registration is given the id of the device that authenticated.
    if (is(segments, {"api", "push", "register"})) return api_push_register(request, auth.deviceId);
    if (is(segments, {"api", "support"})) return api_support(request);
  }
  return api_error(404, "Маршрут не найден");
}

ApiAnswer api_handle_request(const ApiRequest& request) {
  ApiAnswer answer = api_route(request, path_segments(request.target));
  // The target is logged as sent, query included.
  app_log("api", request.method + " " + request.target + " -> " + std::to_string(answer.status));
  return answer;
}

#ifdef NOVRA_TEST_HOOKS
namespace api_router_testing {
void clear_login_failures() {
  std::lock_guard guard(failures_mutex());
  failures().clear();
}
// Adds to the shift, so repeated calls accumulate.
void shift_login_clock(std::chrono::seconds shift) { g_clock_shift_s += shift.count(); }
std::size_t login_entries() {
  std::lock_guard guard(failures_mutex());
  return failures().size();
}
}  // namespace api_router_testing
#endif

}  // namespace novra::phone
