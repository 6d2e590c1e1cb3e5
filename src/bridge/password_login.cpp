/*
 * Signs the window in to a bridge with a login and password, and reads and writes the bridge.json
 * profile. bridge_login holds login_lock for the whole sign-in. It settles on the base address,
 * storing an explicit one in bridge.json and otherwise reading it from there. It refuses plain
 * http unless the host is this computer, then posts the credentials to /auth/login. A transport
 * failure is retried only when entrance_failover has switched to another entrance. A 2xx answer
 * becomes a session object that goes to bump_account_generation together with whether the account
 * changed. A 429 becomes "RATE_LIMITED:<seconds>", counted by rate_limit_wait.
 */
#include "bridge/password_login.hpp"

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/session_file.hpp"
#include "bridge/shared_clients.hpp"
#include "bridge/text_util.hpp"
#include "model/json_reader.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"

namespace novra::bridge {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The function-local static is built on first use, so every caller shares the same single mutex.
std::mutex& login_lock() {
  static std::mutex mu;
  return mu;
}

Result<fs::path> bridge_profile_path() { return TRY(home_dir()) / ".novra-agents" / "bridge.json"; }

// A missing file, an error from the existence check, an empty read, a "url" that is absent or not
// a string, or an address that canonical_bridge_base empties all give the main entrance. Only a
// failed read or bad JSON is an error.
Result<std::string> load_bridge_profile_url() {
  fs::path path = TRY(bridge_profile_path());
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::string(kMainEntrance);
  auto read = read_state_file(path);
  if (!read) return fail("Не удалось прочитать bridge.json: " + read.error());
  if (!*read) return std::string(kMainEntrance);
  auto parsed = model::parse_json(**read);
  if (!parsed) return fail("Ошибка разбора bridge.json: " + parsed.error());
  if (parsed->is_object() && parsed->contains("url") && (*parsed)["url"].is_string()) {
    std::string base = canonical_bridge_base((*parsed)["url"].get<std::string>());
    if (!base.empty()) return base;
  }
  return std::string(kMainEntrance);
}

bool is_loopback_http(std::string_view url) {
  std::string low = model::ascii_lower(model::trim_unicode(url));
  if (low.rfind("http://", 0) != 0) return false;
  std::string_view rest = std::string_view(low).substr(7);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Any user part before "@" makes the result false, so the host is never read from text that
  // comes before the "@".
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    host = close == std::string_view::npos ? host : host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t i = 0;
  // Each dotted part must be one to three digits and at most 255. A trailing dot, as in
  // "127.0.0.1.", leaves an empty part and gives false.
  while (i <= host.size()) {
    auto dot = host.find('.', i);
    auto part = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

// The Retry-After header counts only when it is all digits, with an optional leading "+" and at
// most 20 characters; a number too large for the type falls through. A date-form header also falls
// through to the body. There the first key present decides: a non-negative integer is used, and
// any other value gives 900 without looking at the later keys.
unsigned long long rate_limit_wait(const http::Response& answer) {
  if (auto header = answer.header("Retry-After")) {
    std::string_view v = model::trim_unicode(*header);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (!v.empty() && v.size() <= 20 && v.find_first_not_of("0123456789") == std::string_view::npos) {
      errno = 0;
      unsigned long long n = std::strtoull(std::string(v).c_str(), nullptr, 10);
      if (errno != ERANGE) return n;
    }
  }
  auto body = model::parse_json(answer.body);
  if (body && body->is_object()) {
    for (const char* key : {"retryAfter", "retryAfterSec", "retry_after"}) {
      auto it = body->find(key);
      if (it == body->end()) continue;
      if (it->is_number_unsigned()) return it->get<unsigned long long>();
      if (it->is_number_integer() && it->get<long long>() >= 0) return static_cast<unsigned long long>(it->get<long long>());
      return 900;
    }
  }
  return 900;
}

Result<json> bridge_login(const std::string& login, const std::string& password, const std::optional<std::string>& url) {
  // The lock is held across the network wait, so a second sign-in, link sign-in, sign-out or move
  // to the own bridge blocks until this one returns.
  std::lock_guard lock(login_lock());

  std::string base;
  if (url && !model::trim_unicode(*url).empty()) {
    base = trim_trailing_slashes(model::trim_unicode(*url));
    if (model::ascii_lower(base).rfind("http://", 0) == 0 && !is_loopback_http(base))
      return fail("Пароль не отправлен: адрес моста " + base +
                  " без защищённого соединения. Укажите адрес, начинающийся с https://");
    // The explicit address is written to bridge.json before the request, so the profile keeps it
    // even when the sign-in then fails.
    fs::path path = TRY(bridge_profile_path());
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("Не удалось создать ~/.novra-agents/: " + ec.message());
    std::string bytes;
    try {
      bytes = json{{"url", base}}.dump(2);
    } catch (const std::exception& e) {
      return fail("Ошибка сериализации bridge.json: " + std::string(e.what()));
    }
    auto written = write_file_atomic(path, bytes);
    if (!written) return fail("Не удалось записать bridge.json: " + written.error());
  } else {
    base = TRY(load_bridge_profile_url());
    if (model::ascii_lower(base).rfind("http://", 0) == 0 && !is_loopback_http(base))
      return fail("Пароль не отправлен: адрес моста " + base +
                  " без защищённого соединения. Укажите адрес, начинающийся с https://");
  }

  fs::path path = TRY(session_path());
  // The identity already stored is read before anything changes, so account_changes compares the
  // new sign-in with the one it replaces.
  auto previous = previous_session_identity(path);
  std::string login_url = base + "/auth/login";
  std::string body = json{{"device", "desktop"}, {"login", login}, {"password", password}}.dump();

  // The number of entrances for this base caps the retries when failover keeps moving from one
  // entrance to another.
  std::size_t attempts = bridge_entrances_for(base).size();
  http::Response answer;
  for (std::size_t attempt = 0;; ++attempt) {
    int noted = active_entrance_index();
    http::Request r = bridge_post(login_url);
    r.timeout = std::chrono::seconds(30);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    auto out = http_agent().send(r);
    if (out) {
      if (out->status >= 200 && out->status <= 299) {
        answer = std::move(*out);
        break;
      }
      // HTTP errors end the loop at once; only transport failures are tried at another entrance.
      if (out->status == 401 || out->status == 403) return fail("Неверный логин или пароль");
      if (out->status == 429) return fail("RATE_LIMITED:" + std::to_string(rate_limit_wait(*out)));
      return fail("Ошибка сервера (HTTP " + std::to_string(out->status) + "): " + peer_text(out->body));
    }
    auto text = entrance_failover(out.error(), login_url);
    std::string message = text ? *text
                               : "Не удалось подключиться к мосту — проверьте сеть или адрес моста (" +
                                     out.error().message + ")";
    if (active_entrance_index() != noted && attempt + 1 < attempts) continue;
    return fail(message);
  }

  auto parsed = model::parse_json(answer.body);
  if (!parsed) return fail("Мост вернул не-JSON ответ: " + parsed.error());
  json& reply = *parsed;
  // The token must be a non-empty string; any other shape of reply is refused.
  auto token = reply.is_object() ? reply.find("sessionToken") : reply.end();
  if (!reply.is_object() || token == reply.end() || !token->is_string() || token->get<std::string>().empty())
    return fail("Мост не вернул sessionToken");
  json tenant = reply.contains("tenant") ? reply["tenant"] : json::object();
  std::string tenant_id = tenant_id_of(tenant);
  bool changed = account_changes(previous, login, base, tenant_id);

  json session = json::object();
  session["bridgeUrl"] = base;
  session["login"] = login;
  session["sessionToken"] = *token;
  // refreshToken and expiresAt are stored as null when they are absent or not strings, so both
  // keys are always present in the file.
  session["refreshToken"] = reply.contains("refreshToken") && reply["refreshToken"].is_string() ? reply["refreshToken"] : json();
  session["expiresAt"] = reply.contains("expiresAt") && reply["expiresAt"].is_string() ? reply["expiresAt"] : json();
  session["tenant"] = tenant;
  std::string bytes = TRY(serialize_session(session));
  TRY_STATUS(bump_account_generation(changed, login, previous, path, bytes));

  // After a password sign-in the window is not on its own bridge. If clearing that mark fails, the
  // failure is only logged and the sign-in still succeeds.
  if (auto cleared = host_set_window_local(false); !cleared)
    app_log("bridge", "вход паролем: пометку входа окна в свой мост снять не удалось: " + cleared.error());
  return json{{"bridge", base}, {"ok", true}, {"tenant", tenant}};
}

}  // namespace novra::bridge
