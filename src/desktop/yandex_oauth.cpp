/*
 * Checks and opens the Yandex sign-in window, filters its navigation and turns the novra: return
 * address into one event for "main". open validates address and nonce, replaces any open window,
 * and gives the new one a filter and a destruction handler sharing an atomic flag, so whichever
 * runs first emits the only event. The filter closes the window from a counted Closers thread that
 * the YandexSignIn destructor waits for.
 */
#include "desktop/yandex_oauth.hpp"

#include <cctype>
#include <thread>

#include <nlohmann/json.hpp>

#include "model/unicode.hpp"
#include "platform/events.hpp"
#include "shell/helpers.hpp"

namespace novra::desktop {

namespace {

bool token_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }

// Only ASCII letters, digits, '-' and '_' pass; bytes from 0x80 up are refused before isalnum sees
// them.
bool token_of_length(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (unsigned char c : s)
    if (c >= 0x80 || !token_char(c)) return false;
  return true;
}

// The scheme of an absolute URL ("" when there is none), lower-cased.
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  std::string s;
  for (char c : url.substr(0, colon)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
    s += static_cast<char>(std::tolower(u));
  }
  return s;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space and "%XX" becomes one byte only when both characters are hex digits; a
// broken escape such as "%4" or "%zz" stays as text.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return lossy_utf8(out);
}

struct Authority {
  std::string host;
  std::string path;
};

// host and path of "scheme://[userinfo@]host[:port]/path?query#fragment".
std::optional<Authority> split_hierarchical(std::string_view url, std::size_t scheme_len) {
  std::string_view rest = url.substr(scheme_len + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    for (char c : authority.substr(colon + 1))
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  for (unsigned char c : authority)
    if (std::isspace(c) || c < 0x20) return std::nullopt;
  Authority a;
  for (char c : authority) a.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto q = tail.find_first_of("?#");
  a.path = std::string(tail.substr(0, q));
  if (a.path.empty()) a.path = "/";
  return a;
}

}  // namespace

std::optional<YandexOutcome> parse_yandex_oauth_return(std::string_view url) {
  if (scheme_of(url) != "novra") return std::nullopt;
  std::string_view query;
  if (const auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
  }
  // Pairs without '=' get an empty value, empty pairs are skipped and a repeated key keeps its
  // last value.
  std::optional<std::string> oauth, status, message, ticket;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (key == "oauth") oauth = value;
    else if (key == "status") status = value;
    else if (key == "message") message = value;
    else if (key == "ticket") ticket = value;
  }
  // An absent oauth key also compares unequal, so other novra: addresses give nullopt.
  if (oauth != "yandex") return std::nullopt;
  YandexOutcome out;
  out.status = status.value_or("");
  out.message = model::first_chars(message.value_or(""), 300);
  // A ticket outside 16 to 64 token characters is dropped, leaving an empty ticket.
  if (ticket && token_of_length(*ticket, 16, 64)) out.ticket = *ticket;
  return out;
}

std::string yandex_oauth_payload(const YandexOutcome& o, std::string_view nonce) {
  // ordered_json keeps insertion order, which gives the promised key order; ticket is written even
  // when empty.
  nlohmann::ordered_json j;
  j["message"] = o.message;
  j["nonce"] = std::string(nonce);
  j["status"] = o.status;
  j["ticket"] = o.ticket;
  return j.dump();
}

Status check_yandex_oauth_request(std::string_view url, std::string_view nonce) {
  // An http address passes the form check but fails the next one, as does "/authorize/", since the
  // path must match exactly.
  if (!token_of_length(nonce, 8, 64)) return fail("Неверная метка входа");
  const std::string scheme = scheme_of(url);
  if (scheme.empty() || url.find_first_of(" \t\r\n") != std::string_view::npos)
    return fail("Неверный адрес входа");
  std::optional<Authority> auth;
  if (scheme == "http" || scheme == "https") {
    auth = split_hierarchical(url, scheme.size());
    if (!auth) return fail("Неверный адрес входа");
  }
  if (scheme != "https" || !auth || (auth->host != "oauth.yandex.ru" && auth->host != "oauth.yandex.com") ||
      auth->path != "/authorize")
    return fail("Это не страница входа Яндекса");
  return {};
}

YandexNavigation classify_yandex_navigation(std::string_view url) {
  const std::string scheme = scheme_of(url);
  // Only the scheme decides; http, about: and every other scheme are refused.
  if (scheme == "novra") return YandexNavigation::catch_return;
  if (scheme == "https") return YandexNavigation::allow;
  return YandexNavigation::refuse;
}

// The short-lived threads that close the window, counted so that the
// owner can wait for them before the shell they use goes away.
struct YandexSignIn::Closers {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;

  // The count rises before the thread starts, so the destructor cannot see zero while a closer is
  // pending; the thread holds self, keeping Closers alive after YandexSignIn is gone.
  void close_soon(platform::Shell* shell, const std::shared_ptr<Closers>& self) {
    {
      std::lock_guard lock(mu);
      ++running;
    }
    std::thread([shell, self] {
      (void)shell->destroy_window(kYandexWindow);
      std::lock_guard lock(self->mu);
      if (--self->running == 0) self->idle.notify_all();
    }).detach();
  }
};

YandexSignIn::YandexSignIn(platform::Shell& shell) : shell_(shell), closers_(std::make_shared<Closers>()) {}

YandexSignIn::~YandexSignIn() {
  std::unique_lock lock(closers_->mu);
  closers_->idle.wait(lock, [&] { return closers_->running == 0; });
}

Status YandexSignIn::open(std::string_view url, std::string_view nonce) {
  TRY_STATUS(check_yandex_oauth_request(url, nonce));
  // The old window's own destruction handler reports "cancelled" for it.
  (void)shell_.destroy_window(kYandexWindow);

  // One flag per opened window; exchange(true) lets only the first of the filter and the
  // destruction handler emit.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  const std::string n(nonce);
  platform::Shell* shell = &shell_;
  platform::WindowSpec plan;
  plan.label = std::string(kYandexWindow);
  plan.url = std::string(url);
  plan.title = "Вход через Яндекс";
  plan.width = 560;
  plan.height = 760;
  plan.external = true;
  // Held weakly so a filter firing after YandexSignIn is destroyed starts no closer.
  std::weak_ptr<Closers> closers = closers_;
  plan.allow_navigation = [shell, sent, n, closers](std::string_view target) {
    switch (classify_yandex_navigation(target)) {
      case YandexNavigation::allow:
        return true;
      case YandexNavigation::refuse:
        return false;
      case YandexNavigation::catch_return:
        break;
    }
    // A novra: address without oauth=yandex emits nothing here, yet the window still closes, so
    // on_destroyed then emits "cancelled".
    if (auto outcome = parse_yandex_oauth_return(target); outcome && !sent->exchange(true))
      platform::emit_event(*shell, platform::kYandexOauthReturn, yandex_oauth_payload(*outcome, n));
    // Never closed from inside the filter: the web view is in the middle of
    // deciding this navigation.
    if (auto c = closers.lock()) c->close_soon(shell, c);
    return false;
  };
  plan.on_destroyed = [shell, sent, n] {
    if (sent->exchange(true)) return;
    platform::emit_event(*shell, platform::kYandexOauthReturn,
                         yandex_oauth_payload({"cancelled", "Вход через Яндекс отменён", ""}, n));
  };
  if (auto st = shell_.create_window(plan); !st)
    return fail("Не удалось открыть окно входа: " + st.error());
  return {};
}

}  // namespace novra::desktop

