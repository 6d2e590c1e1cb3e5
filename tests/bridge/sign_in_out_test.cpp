// Password sign-in, sign-out, session status and the login restore.
#include <gtest/gtest.h>

#include <thread>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/login_restore.hpp"
#include "bridge/logout.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/password_login.hpp"
#include "bridge/session_refresh.hpp"
#include "support/bridge_env.hpp"
#include "support/test_time.hpp"

namespace nb = novra::bridge;
namespace fs = std::filesystem;
using json = nlohmann::json;
using novra::test::FakeReply;
using novra::test::http_agent_entry;

namespace {

// The fixture for bridge_login: answer routes one fake reply for /auth/login, and login_error
// signs in with fixed credentials and returns ok on success or else the error text.
class PasswordLoginTest : public novra::test::BridgeEnvTest {
 protected:
  void answer(FakeReply reply) { bridge.route("POST", "/auth/login", std::move(reply)); }
  std::string login_error(FakeReply reply) {
    answer(std::move(reply));
    auto r = nb::bridge_login("anna", "pw", bridge.base_url());
    return r ? "ok" : r.error();
  }
};

// The typed address is trimmed of spaces and trailing slashes. The answer holds bridge, ok and
// tenant, and the request body holds device desktop and the credentials. session.json keeps
// exactly the six listed keys, written with a two-space indent, and bridge.json gets only the url.
TEST_F(PasswordLoginTest, StoresTheSessionAndAnswersBridgeOkTenant) {
  answer({.body = R"({"sessionToken":"s1","refreshToken":"r1","expiresAt":"2030-01-01T00:00:00Z","tenant":{"id":"t1"}})"});
  auto r = nb::bridge_login("anna", "pw", "  " + bridge.base_url() + "//  ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), json({{"bridge", bridge.base_url()}, {"ok", true}, {"tenant", {{"id", "t1"}}}}).dump());
  auto req = bridge.requests("POST", "/auth/login").at(0);
  EXPECT_EQ(req.body, R"({"device":"desktop","login":"anna","password":"pw"})");
  EXPECT_EQ(req.header("content-type"), "application/json");
  json s = read_session();
  EXPECT_EQ(s, (json{{"bridgeUrl", bridge.base_url()}, {"expiresAt", "2030-01-01T00:00:00Z"}, {"login", "anna"},
                     {"refreshToken", "r1"}, {"sessionToken", "s1"}, {"tenant", {{"id", "t1"}}}}));
  EXPECT_EQ(novra::test::read_file(home.data_dir() / "session.json"), s.dump(2));
  EXPECT_EQ(novra::test::read_file(home.data_dir() / "bridge.json"), (json{{"url", bridge.base_url()}}.dump(2)));
}

// Each reply maps to one text. 401 and 403 both read as wrong credentials. For 429 a numeric
// Retry-After header is trimmed and may carry a plus sign. A negative header falls back to
// retryAfterSec or retry_after in the body, and a body with retryAfter as a string gives the
// default 900. A 503 puts at most 200 characters of the body after the status, with the leading
// spaces trimmed.
TEST_F(PasswordLoginTest, RefusalsBecomeOneTextEach) {
  std::string page(300, 'p');
  struct Case {
    FakeReply reply;
    std::string text;
  } cases[] = {
      {{.status = 401}, "Неверный логин или пароль"},
      {{.status = 403}, "Неверный логин или пароль"},
      {{.status = 429, .headers = {{"Retry-After", " 120 "}}}, "RATE_LIMITED:120"},
      {{.status = 429, .headers = {{"Retry-After", "+7"}}}, "RATE_LIMITED:7"},
      {{.status = 429, .headers = {{"Retry-After", "-7"}}, .body = R"({"retryAfterSec":45})"}, "RATE_LIMITED:45"},
      {{.status = 429, .body = R"({"retryAfter":"45","retryAfterSec":45})"}, "RATE_LIMITED:900"},
      {{.status = 429, .body = R"({"retry_after":3})"}, "RATE_LIMITED:3"},
      {{.status = 429, .body = "busy"}, "RATE_LIMITED:900"},
      {{.status = 429, .headers = {{"Retry-After", "99999999999999999999999"}}}, "RATE_LIMITED:900"},
      {{.status = 503, .body = "  " + page, .content_type = "text/html"}, "Ошибка сервера (HTTP 503): " + page.substr(0, 200)},
      {{.status = 200, .body = "<html>", .content_type = "text/html"}, "Мост вернул не-JSON ответ: "},
      {{.status = 200, .body = R"({"sessionToken":""})"}, "Мост не вернул sessionToken"},
      {{.status = 200, .body = R"({"refreshToken":"r"})"}, "Мост не вернул sessionToken"},
      {{.status = 200, .body = R"({"sessionToken":"s)", .truncate_missing = 50}, "Не удалось подключиться к мосту"},
  };
  // Only prefixes are compared, because some texts go on with part of the reply body.
  for (const auto& c : cases) {
    std::string got = login_error(c.reply);
    EXPECT_TRUE(got.starts_with(c.text)) << got << " / expected " << c.text;
  }
  EXPECT_TRUE(read_session().is_null()) << "no failure writes session.json";
}

// is_loopback_http accepts plain http only to loopback hosts, bracketed IPv6 included. It refuses
// a longer host that starts like a loopback address, and it refuses userinfo before the host. A
// plain http address that is not loopback is refused before any request, and bridge.json is never
// created.
TEST_F(PasswordLoginTest, PasswordGoesOverPlainHttpOnlyToThisComputer) {
  EXPECT_TRUE(nb::is_loopback_http("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(nb::is_loopback_http("http://localhost"));
  EXPECT_TRUE(nb::is_loopback_http("http://[::1]:9"));
  EXPECT_FALSE(nb::is_loopback_http("http://127.0.0.1.evil.example"));
  EXPECT_FALSE(nb::is_loopback_http("http://user@127.0.0.1"));
  EXPECT_FALSE(nb::is_loopback_http("http://bridge.example"));
  auto r = nb::bridge_login("anna", "pw", "http://bridge.example");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Пароль не отправлен")) << r.error();
  EXPECT_FALSE(fs::exists(home.data_dir() / "bridge.json"));
}

// With a blank address the URL comes from bridge.json, whose other keys are left as they were; a
// reply without a tenant gives an empty object.
TEST_F(PasswordLoginTest, BridgeJsonDecidesWhenNoAddressIsTyped) {
  novra::test::write_file(home.data_dir() / "bridge.json",
                          json{{"url", bridge.base_url() + "/"}, {"key", "k"}, {"name", "n"}}.dump());
  answer({.body = R"({"sessionToken":"s1"})"});
  auto r = nb::bridge_login("anna", "pw", "   ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["bridge"], bridge.base_url());
  EXPECT_EQ((*r)["tenant"], json::object());
  EXPECT_EQ(json::parse(novra::test::read_file(home.data_dir() / "bridge.json"))["key"], "k") << "not rewritten";
  // A typed address replaces the whole file.
  ASSERT_TRUE(nb::bridge_login("anna", "pw", bridge.base_url()));
  EXPECT_EQ(json::parse(novra::test::read_file(home.data_dir() / "bridge.json")), (json{{"url", bridge.base_url()}}));
  // load_bridge_profile_url returns the stored url and falls back to kMainEntrance once
  // bridge.json is gone.
  EXPECT_EQ(nb::load_bridge_profile_url().value_or(""), bridge.base_url());
  fs::remove(home.data_dir() / "bridge.json");
  EXPECT_EQ(nb::load_bridge_profile_url().value_or(""), std::string(nb::kMainEntrance));
}

TEST_F(PasswordLoginTest, SamePersonKeepsChatsAnotherSetsThemAside) {
  answer({.body = R"({"sessionToken":"s1","tenant":{"id":"t1"}})"});
  ASSERT_TRUE(nb::bridge_login("anna", "pw", bridge.base_url()));
  auto g = nb::current_account_generation();
  novra::test::write_file(home.data_dir() / "history" / "a.json", "[]");
  ASSERT_TRUE(nb::bridge_login("anna", "pw", bridge.base_url()));
  EXPECT_EQ(nb::current_account_generation(), g);
  EXPECT_TRUE(fs::exists(home.data_dir() / "history" / "a.json"));
  ASSERT_TRUE(nb::bridge_login("Anna", "pw", bridge.base_url()));
  EXPECT_EQ(nb::current_account_generation(), g + 1);
  EXPECT_FALSE(fs::exists(home.data_dir() / "history" / "a.json"));
}

TEST_F(PasswordLoginTest, SignInsRunOneAtATime) {
  // mu guards arrivals in case two requests reach the handler at the same time.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // Each sign-in is held long enough for a busy machine to ask the status
  // meanwhile.
  const auto hold = novra::test::scaled(std::chrono::milliseconds(500));
  bridge.handle("POST", "/auth/login", [&](const novra::test::RecordedRequest&) {
    {
      std::lock_guard lock(mu);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    return FakeReply{.body = R"({"sessionToken":"s1"})", .delay = hold};
  });
  std::thread a([&] { (void)nb::bridge_login("anna", "pw", bridge.base_url()); });
  // Waiting for the first request makes sure sign-in a is under way before the status is asked and
  // the second sign-in starts.
  ASSERT_TRUE(bridge.wait_for("POST", "/auth/login", 1));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(nb::bridge_session_status());  // the status is not behind the sign-in lock
  // The status has to return within 80% of the hold, which it could not do if it waited behind the
  // first sign-in.
  EXPECT_LT(std::chrono::steady_clock::now() - started, hold * 8 / 10);
  ASSERT_TRUE(nb::bridge_login("anna", "pw", bridge.base_url()));
  a.join();
  ASSERT_EQ(arrivals.size(), 2u);
  // The second request has to arrive at least 90% of the hold after the first, which shows it
  // began only once the first sign-in had finished.
  EXPECT_GE(arrivals[1] - arrivals[0], hold * 9 / 10) << "the second waited for the first";
}

// With the main entrance stopped and the reserve answering /healthz, the sign-in goes to the
// reserve and active_entrance_index becomes 1. The stored bridgeUrl still holds the main entrance,
// and the switch is logged.
TEST_F(PasswordLoginTest, MainEntranceUnreachableMovesTheSignInToTheReserve) {
  auto& e = entrances();
  e.main->stop();
  e.reserve->route("GET", "/healthz", {.body = "novra-bridge", .content_type = "text/plain"});
  e.reserve->route("POST", "/auth/login", {.body = R"({"sessionToken":"s1"})"});
  auto r = nb::bridge_login("anna", "pw", std::string(nb::kMainEntrance) + "/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(nb::active_entrance_index(), 1);
  EXPECT_EQ(e.reserve->count("POST", "/auth/login"), 1u);
  EXPECT_EQ(read_session()["bridgeUrl"], std::string(nb::kMainEntrance));
  EXPECT_NE(log_text().find("вход моста: " + std::string(nb::kMainEntrance) + " молчит, переходим на " +
                            std::string(nb::kReserveEntrance)),
            std::string::npos);
}

class LogoutTest : public novra::test::BridgeEnvTest {};

// Logout removes session.json, empties the agents list and removes the history files. It strips
// prefs of apiToken, lastSession and myPassword, raises the generation by one and runs
// zura_erase_after_novra_change once. It also sends /auth/logout with the old token, and wait_for
// allows that request to arrive after bridge_logout returns.
TEST_F(LogoutTest, SignsOutLocallyTellsTheBridgeAndKeepsACopyOfWhatWasThere) {
  write_session(session_on(bridge.base_url(), "s1"));
  write_agents(json::array({http_agent_entry("a1", bridge.base_url() + "/api/agents/a1/send", "s1")}));
  novra::test::write_file(home.data_dir() / "history" / "a1.json", "[]");
  novra::test::write_file(home.data_dir() / "prefs.json",
                          R"({"apiToken":"x","lastSession":"y","myPassword":"z","folders":[]})");
  int zura = 0;
  nb::Neighbours n;
  n.zura_erase_after_novra_change = [&] { ++zura; };
  nb::set_neighbours(n);
  auto g = nb::current_account_generation();
  ASSERT_TRUE(nb::bridge_logout());
  EXPECT_TRUE(bridge.wait_for("POST", "/auth/logout", 1));
  EXPECT_EQ(bridge.requests("POST", "/auth/logout")[0].header("authorization"), "Bearer s1");
  EXPECT_FALSE(fs::exists(home.data_dir() / "session.json"));
  EXPECT_EQ(read_agents(), json::array());
  EXPECT_FALSE(fs::exists(home.data_dir() / "history" / "a1.json"));
  EXPECT_EQ(json::parse(novra::test::read_file(home.data_dir() / "prefs.json")), (json{{"folders", json::array()}}));
  EXPECT_EQ(nb::current_account_generation(), g + 1);
  EXPECT_EQ(zura, 1);
  int kept = 0;
  // Both copies must exist: the history file in a history-do-vyhoda- folder and agents.json in an
  // agents-prezhnie- folder.
  for (const auto& d : fs::directory_iterator(home.data_dir())) {
    auto name = d.path().filename().string();
    if (name.starts_with("history-do-vyhoda-") && fs::exists(d.path() / "a1.json")) ++kept;
    if (name.starts_with("agents-prezhnie-") && fs::exists(d.path() / "agents.json")) ++kept;
  }
  EXPECT_EQ(kept, 2);
}

// A link session is cleared locally without /auth/logout, and a second logout with nothing stored
// still succeeds. The sleep gives any stray request time to arrive before the count.
TEST_F(LogoutTest, LinkSessionIsNotSignedOutAtTheBridgeAndNoSessionStillClears) {
  json s = session_on(bridge.base_url(), "s1");
  s["link"] = true;
  write_session(s);
  ASSERT_TRUE(nb::bridge_logout());
  ASSERT_TRUE(nb::bridge_logout());  // nothing stored any more: still fine
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(bridge.count("POST", "/auth/logout"), 0u);
  EXPECT_EQ(read_agents(), json::array());
}

// bridge_logout_refused reports false, leaving the file, until the bridge has refused the refresh
// token. After a 401 on refresh it reports true once and removes session.json, then reports false
// again.
TEST_F(LogoutTest, LogoutRefusedOnlyAfterTheBridgeRefusedTheRefreshToken) {
  write_session(session_on(bridge.base_url(), "s1"));
  EXPECT_EQ(nb::bridge_logout_refused().value_or(true), false);
  EXPECT_TRUE(fs::exists(home.data_dir() / "session.json"));
  bridge.route("POST", "/auth/refresh", {.status = 401});
  EXPECT_FALSE(nb::refresh_bridge_session("s1"));
  EXPECT_EQ(nb::bridge_logout_refused().value_or(false), true);
  EXPECT_FALSE(fs::exists(home.data_dir() / "session.json"));
  EXPECT_EQ(nb::bridge_logout_refused().value_or(true), false);
}

// With no file the status shows only loggedIn false; a usable session lists bridge, link, local,
// login, stale and tenant. A past expiresAt, even with a space before the time, reads as signed
// out when there is no refreshToken, and as stale when there is one. An unparsable expiresAt is
// not stale, and local reads false whenever link is true.
TEST_F(LogoutTest, SessionStatus) {
  auto status = [] { return nb::bridge_session_status().value().dump(); };
  EXPECT_EQ(status(), R"({"loggedIn":false})");
  json s = {{"bridgeUrl", "https://b/"}, {"sessionToken", "t"}, {"tenant", {{"id", "x"}}}};
  write_session(s);
  EXPECT_EQ(status(), R"({"bridge":"https://b/","link":false,"local":false,"loggedIn":true,"login":null,"stale":false,"tenant":{"id":"x"}})");
  s["expiresAt"] = "2000-01-01 00:00:00+03:00";
  write_session(s);
  EXPECT_EQ(status(), R"({"loggedIn":false})");
  s["refreshToken"] = "r";
  write_session(s);
  EXPECT_NE(status().find(R"("stale":true)"), std::string::npos);
  s["expiresAt"] = "вчера";
  s["link"] = true;
  s["local"] = true;
  write_session(s);
  EXPECT_NE(status().find(R"("link":true,"local":false)"), std::string::npos);
  EXPECT_NE(status().find(R"("stale":false)"), std::string::npos);
  // parse_rfc3339 accepts a lowercase t and fractional seconds and applies the offset, so
  // 01:00:00.5 at +01:00 gives 0. A time without an offset is refused.
  EXPECT_EQ(nb::parse_rfc3339("1970-01-01T00:01:00Z").value_or(-1), 60);
  EXPECT_EQ(nb::parse_rfc3339("1970-01-01t01:00:00.5+01:00").value_or(-1), 0);
  EXPECT_FALSE(nb::parse_rfc3339("1970-01-01T00:00:00"));
}

class LoginRestoreTest : public novra::test::BridgeEnvTest {};

TEST_F(LoginRestoreTest, FillsABlankLoginFromAuthMeOfTheSameAccount) {
  // With no session there is nothing to restore, so the result is an empty optional.
  EXPECT_FALSE(nb::restore_session_login().value());
  json s = session_on(bridge.base_url(), "s1", "  ");
  s["local"] = true;
  s["refreshedFrom"] = json::array({"old"});
  write_session(s);
  bridge.route("GET", "/auth/me", {.body = R"({"login":" anna ","tenant":{"id":"t1"}})"});
  // The blank login made of spaces is filled from /auth/me, trimmed, because the tenant matches.
  // Only login changes in session.json; local and refreshedFrom stay as they were.
  auto r = nb::restore_session_login();
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error());
  EXPECT_EQ((*r)->login, "anna");
  json after = read_session();
  s["login"] = "anna";
  EXPECT_EQ(after, s);
  EXPECT_EQ(bridge.requests("GET", "/auth/me")[0].header("authorization"), "Bearer s1");
  // A non-blank login: nothing sent.
  ASSERT_TRUE(nb::restore_session_login());
  EXPECT_EQ(bridge.count("GET", "/auth/me"), 1u);
}

// Three failures each give an error: another tenant from /auth/me, a 401 that leads to no refresh
// attempt, and a session replaced during the request. The replaced session is not overwritten.
TEST_F(LoginRestoreTest, RefusesAnotherAccountAndFailedAnswers) {
  write_session(session_on(bridge.base_url(), "s1", ""));
  bridge.route("GET", "/auth/me", {.body = R"({"login":"anna","tenant":{"id":"t2"}})"});
  EXPECT_EQ(nb::restore_session_login().error(),
            "Мост назвал другой кабинет NOVRA. Проверьте вход в NOVRA. Вход в ZURA не начат.");
  bridge.route("GET", "/auth/me", {.status = 401});
  EXPECT_TRUE(nb::restore_session_login().error().starts_with("Не удалось узнать логин NOVRA."));
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 0u);
  bridge.handle("GET", "/auth/me", [this](const novra::test::RecordedRequest&) {
    write_session(session_on(bridge.base_url(), "s2", ""));
    return FakeReply{.body = R"({"login":"anna","tenant":{"id":"t1"}})"};
  });
  EXPECT_EQ(nb::restore_session_login().error(), "Вход NOVRA сменился. Повторите вход в ZURA.");
  EXPECT_EQ(read_session()["sessionToken"], "s2");
}

}  // namespace
