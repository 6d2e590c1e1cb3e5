// The Yandex sign-in window: which requests open it, how a return address is
// read, which navigations load, and that each window reports exactly once.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/fake_desktop.hpp"
#include "desktop/yandex_oauth.hpp"
#include "support/test_time.hpp"

using namespace novra;
using novra::test::FakeDesktop;

namespace {
// Twenty-four characters, accepted by the request check as a well-formed nonce and carried
// unchanged into each reported payload.
const std::string kNonce = "0123456789abcdef01234567";
const std::string kPage = "https://oauth.yandex.ru/authorize?response_type=code&client_id=x";
}  // namespace

// The order of the checks shows in the cases: "not a url" with a seven-character nonce fails on
// the nonce, not the address, so the nonce is checked first.
TEST(YandexOauth, RequestChecksInOrder) {
  struct Case { std::string url, nonce; const char* error; };
  // Accepted: either of the two hosts, an upper-case host, an explicit port 443 and a fragment.
  // Refused: a trailing slash on the path, plain http, a look-alike suffix, the host hidden in a
  // query or user part, and a non-web scheme.
  const Case cases[] = {
      {kPage, kNonce, nullptr},
      {"https://oauth.yandex.com/authorize", kNonce, nullptr},
      {"https://OAUTH.yandex.ru:443/authorize#x", kNonce, nullptr},
      {"not a url", "1234567", "Неверная метка входа"},
      {kPage, std::string(65, 'a'), "Неверная метка входа"},
      {kPage, "abcd.efgh", "Неверная метка входа"},
      {kPage, "абвгдежз", "Неверная метка входа"},
      {"not a url", kNonce, "Неверный адрес входа"},
      {"https://oauth.yandex.ru/authorize/", kNonce, "Это не страница входа Яндекса"},
      {"http://oauth.yandex.ru/authorize", kNonce, "Это не страница входа Яндекса"},
      {"https://oauth.yandex.ru.evil.example/authorize", kNonce, "Это не страница входа Яндекса"},
      {"https://evil.example/authorize?x=oauth.yandex.ru", kNonce, "Это не страница входа Яндекса"},
      {"https://oauth.yandex.ru@evil.example/authorize", kNonce, "Это не страница входа Яндекса"},
      {"javascript:alert(1)", kNonce, "Это не страница входа Яндекса"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.nonce);
    auto r = desktop::check_yandex_oauth_request(c.url, c.nonce);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      // The exact message text is compared, so rewording a message breaks this test.
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(YandexOauth, ReturnAddressParsing) {
  const std::string t32(32, 'T');
  auto r = desktop::parse_yandex_oauth_return("novra://oauth?oauth=yandex&status=pending&ticket=" + t32);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "pending");
  EXPECT_EQ(r->ticket, t32);
  // The payload always carries four keys, here in alphabetical order; the message stays empty when
  // the return address had none.
  EXPECT_EQ(desktop::yandex_oauth_payload(*r, "n0nce123"),
            R"({"message":"","nonce":"n0nce123","status":"pending","ticket":")" + t32 + "\"}");

  // Returns without oauth=yandex, with no query, or under another scheme give no result at all.
  EXPECT_FALSE(desktop::parse_yandex_oauth_return("novra://x?oauth=google&ticket=" + t32));
  EXPECT_FALSE(desktop::parse_yandex_oauth_return("novra://x"));
  EXPECT_FALSE(desktop::parse_yandex_oauth_return("https://x/?oauth=yandex"));

  // A later key wins; percent-escapes and "+" are decoded; bad tickets empty.
  auto d = desktop::parse_yandex_oauth_return(
      "novra:done?oauth=yandex&status=a&status=err%20or&message=%D0%BE%D1%88+ok&ticket=short");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->status, "err or");
  EXPECT_EQ(d->message, "ош ok");
  // "short" is not a valid ticket, so it comes back empty rather than failing the whole parse.
  EXPECT_EQ(d->ticket, "");
  auto plus = desktop::parse_yandex_oauth_return("novra:?oauth=yandex&ticket=abcdefgh+ijklmnop");
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(plus->ticket, "");  // the "+" is a space: not a ticket character

  std::string long_msg;
  for (int i = 0; i < 400; ++i) long_msg += "%D0%B9";  // "й"
  auto cut = desktop::parse_yandex_oauth_return("novra:?oauth=yandex&message=" + long_msg);
  ASSERT_TRUE(cut.has_value());
  // 400 escapes decode to 800 bytes; the message is cut to 600 bytes, which is 300 whole two-byte
  // characters.
  EXPECT_EQ(cut->message.size(), 600u);  // 300 two-byte characters
}

TEST(YandexOauth, NavigationFilter) {
  using N = desktop::YandexNavigation;
  EXPECT_EQ(desktop::classify_yandex_navigation("https://passport.yandex.ru/auth"), N::allow);
  EXPECT_EQ(desktop::classify_yandex_navigation("novra://oauth?oauth=yandex"), N::catch_return);
  // The return scheme is matched regardless of case, and "novra:" works without "//".
  EXPECT_EQ(desktop::classify_yandex_navigation("NOVRA:x"), N::catch_return);
  // Anything that is neither https nor the return scheme is refused, including the app's own page
  // scheme and an empty string.
  for (const char* refused : {"http://oauth.yandex.ru/", "novra-app://localhost/index.html",
                              "file:///etc/passwd", "javascript:alert(1)", "no-scheme", ""})
    EXPECT_EQ(desktop::classify_yandex_navigation(refused), N::refuse) << refused;
}

namespace {

int count_events(FakeDesktop& desk) {
  int n = 0;
  // The bool comparison adds 1 for each matching event, so the count ignores all other events.
  for (const auto& e : desk.events()) n += e.name == "yandex-oauth-return";
  return n;
}

// The window closes and its event follows: waits for both.
void wait_until_gone(FakeDesktop& desk, int events) {
  // Both conditions must hold before the wait ends; the wait gives up after 2500 ms.
  novra::test::wait_until([&] { return !desk.window_exists("yandex-oauth") && count_events(desk) >= events; },
                          std::chrono::milliseconds(2500));
}

}  // namespace

TEST(YandexOauth, OneEventPerWindow) {
  FakeDesktop desk;
  desktop::YandexSignIn signin(desk);
  ASSERT_TRUE(signin.open(kPage, kNonce).has_value());
  const platform::WindowSpec plan = desk.plan("yandex-oauth");
  EXPECT_TRUE(plan.external);
  EXPECT_EQ(plan.title, "Вход через Яндекс");
  EXPECT_EQ(plan.width, 560);
  EXPECT_EQ(plan.height, 760);
  auto filter = plan.allow_navigation;
  EXPECT_TRUE(filter("https://passport.yandex.ru/"));
  EXPECT_FALSE(filter("http://plain.example/"));

  const std::string ticket(32, 'k');
  // The filter returns false for the return address, so it is caught and never loaded; the window
  // then closes and reports.
  EXPECT_FALSE(filter("novra://oauth?oauth=yandex&status=pending&ticket=" + ticket));
  // A window reports only once, so a second return is swallowed and adds no event.
  EXPECT_FALSE(filter("novra://oauth?oauth=yandex&status=again"));  // a second return: nothing
  wait_until_gone(desk, 1);
  EXPECT_FALSE(desk.window_exists("yandex-oauth"));
  auto events = desk.events();
  // Exactly one event, although two return addresses reached the filter.
  ASSERT_EQ(count_events(desk), 1);
  const auto& e = events.back();
  EXPECT_EQ(e.window, "main");
  EXPECT_EQ(e.payload_value()["ticket"], ticket);
  EXPECT_EQ(e.payload_value()["nonce"], kNonce);
}

TEST(YandexOauth, ClosingOrAForeignReturnReportsCancelled) {
  FakeDesktop desk;
  desktop::YandexSignIn signin(desk);
  ASSERT_TRUE(signin.open(kPage, kNonce).has_value());
  ASSERT_TRUE(desk.destroy_window("yandex-oauth").has_value());  // closed by hand
  // Closing by hand reports at once, before destroy_window returns, with no wait.
  ASSERT_EQ(count_events(desk), 1);
  EXPECT_EQ(desk.events().back().payload,
            R"({"message":"Вход через Яндекс отменён","nonce":")" + kNonce + R"(","status":"cancelled","ticket":""})");

  ASSERT_TRUE(signin.open(kPage, "second-nonce").has_value());
  // A return address that is not for Yandex still closes the window, and the window reports
  // "cancelled".
  EXPECT_FALSE(desk.plan("yandex-oauth").allow_navigation("novra://oauth?oauth=other"));
  wait_until_gone(desk, 2);
  ASSERT_EQ(count_events(desk), 2);
  EXPECT_EQ(desk.events().back().payload_value()["status"], "cancelled");
  EXPECT_EQ(desk.events().back().payload_value()["nonce"], "second-nonce");

  // A new window replaces an open one, which reports "cancelled" for itself.
  ASSERT_TRUE(signin.open(kPage, "third-nonce").has_value());
  ASSERT_TRUE(signin.open(kPage, "fourth-nonce").has_value());
  // Opening the fourth window closes the third first; the third's "cancelled" event is the one
  // counted here.
  ASSERT_EQ(count_events(desk), 3);
  EXPECT_EQ(desk.events().back().payload_value()["nonce"], "third-nonce");

  // Refused requests touch no window.
  EXPECT_FALSE(signin.open("http://oauth.yandex.ru/authorize", "fifth-nonce").has_value());
  // The refused open left the fourth window in place.
  EXPECT_TRUE(desk.window_exists("yandex-oauth"));
  {
    // fail_create is read under windows_mu, so it is set under the same lock.
    std::lock_guard lock(desk.windows_mu);
    desk.fail_create = true;
  }
  // Closing the fourth window reports its own "cancelled" before the failing open is tried.
  ASSERT_TRUE(desk.destroy_window("yandex-oauth").has_value());
  auto failed = signin.open(kPage, "sixth-nonce");
  ASSERT_FALSE(failed.has_value());
  // The platform's reason is appended to the fixed prefix.
  EXPECT_EQ(failed.error(), "Не удалось открыть окно входа: нет дисплея");
}
