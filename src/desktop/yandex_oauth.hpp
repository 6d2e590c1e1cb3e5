// The Yandex sign-in window: the authorisation page opens in a window of its
// own (its own web context, no command channel), and the sign-in ends on a
// return address of the scheme "novra:" that is never loaded: the window's
// navigation filter reads the outcome from it and sends it to "main" as the
// event "yandex-oauth-return". Exactly one event per opened window: the
// outcome, or "cancelled" when the window goes away first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "result.hpp"

namespace novra::desktop {

inline constexpr std::string_view kYandexWindow = "yandex-oauth";

struct YandexOutcome {
  std::string status;
  std::string message;
  std::string ticket;
};

// The outcome carried by a return address, or nothing when the address is
// not a Yandex sign-in return (scheme "novra:" with oauth=yandex).
std::optional<YandexOutcome> parse_yandex_oauth_return(std::string_view url);

// The event payload: {"message","nonce","status","ticket"}, keys in that order.
std::string yandex_oauth_payload(const YandexOutcome& outcome, std::string_view nonce);

// The checks of `yandex_oauth_open` before any window is touched: the
// nonce's form, then the address's form, then that it is the sign-in page.
Status check_yandex_oauth_request(std::string_view url, std::string_view nonce);

// The navigation filter's verdict for one address, without side effects:
// "https" loads, "novra:" is caught, everything else is refused.
enum class YandexNavigation { allow, refuse, catch_return };
YandexNavigation classify_yandex_navigation(std::string_view url);

class YandexSignIn {
 public:
  explicit YandexSignIn(platform::Shell& shell);
  // Waits for the closing threads still running.
  ~YandexSignIn();
  // Opens the sign-in window, replacing one that is open.
  Status open(std::string_view url, std::string_view nonce);

  struct Closers;

 private:
  platform::Shell& shell_;
  std::shared_ptr<Closers> closers_;
};

}  // namespace novra::desktop
