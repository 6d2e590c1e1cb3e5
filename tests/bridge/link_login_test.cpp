/*
 * Exercises bridge_link_login, which takes a connect link, asks the bridge's /auth/me with the
 * link's key and stores the outcome as the window's session. The fixture runs a TLS fake bridge
 * under the host name the links point at. The tests vary its /auth/me reply to check the stored
 * session and the error code for each answer. They also check that the machine's own link is
 * refused, and the account-change steps run through the Neighbours hooks when another person was
 * signed in.
 */
#include "bridge/link_login.hpp"

#include <gtest/gtest.h>

#include "bridge/account_generation.hpp"
#include "bridge/connect_link.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/session_refresh.hpp"
#include "http/client.hpp"
#include "support/bridge_env.hpp"

namespace nb = novra::bridge;
namespace fs = std::filesystem;
using json = nlohmann::json;
using novra::test::FakeBridge;
using novra::test::FakeReply;

namespace {

class LinkLoginTest : public novra::test::BridgeEnvTest {
 protected:
  // Starts a TLS fake server for team.novra.app, trusts its CA and maps port 443 of that name to
  // it, so a link can name a plain https URL.
  void SetUp() override {
    fs::create_directories(home.path() / "tls-team");
    team = std::make_unique<FakeBridge>(
        FakeBridge::Options{.tls = true, .tls_names = {"team.novra.app"}, .tls_dir = (home.path() / "tls-team").string()});
    novra::http::test_hooks::set_extra_ca(team->ca_file());
    novra::http::test_hooks::map_host("team.novra.app", 443, team->port());
  }
  void TearDown() override { team.reset(); }
  std::string link(const std::string& key = "k3y") {
    return "novra://connect/" +
           nb::base64url_encode(json{{"type", "novra-bridge"}, {"url", "https://team.novra.app"}, {"key", key}}.dump());
  }
  // Serves one reply to /auth/me and reduces the login to "ok" or its error code.
  std::string error_for(FakeReply reply) {
    team->route("GET", "/auth/me", std::move(reply));
    auto r = nb::bridge_link_login(link());
    return r ? "ok" : r.error();
  }
  std::unique_ptr<FakeBridge> team;
};

TEST_F(LinkLoginTest, StoresALinkSessionFromTheAnswerOfAuthMe) {
  team->route("GET", "/auth/me", {.body = R"({"login":" anna ","tenant":{"id":"t1","name":"Кабинет"}})"});
  // The link is picked out of surrounding text, the key becomes the bearer token and the login is
  // trimmed.
  auto r = nb::bridge_link_login("вот: " + link() + " — готово");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), json({{"bridge", "https://team.novra.app"}, {"login", "anna"}, {"ok", true},
                             {"tenant", {{"id", "t1"}, {"name", "Кабинет"}}}})
                           .dump());
  EXPECT_EQ(team->requests("GET", "/auth/me")[0].header("authorization"), "Bearer k3y");
  json s = read_session();
  // A link session has no refresh token and no expiry, and is flagged link.
  EXPECT_EQ(s, (json{{"bridgeUrl", "https://team.novra.app"}, {"expiresAt", nullptr}, {"link", true}, {"login", "anna"},
                     {"refreshToken", nullptr}, {"sessionToken", "k3y"}, {"tenant", {{"id", "t1"}, {"name", "Кабинет"}}}}));
  EXPECT_NE(log_text().find("окно вошло по ссылке подключения"), std::string::npos);
  // The same person again: no account change.
  auto g = nb::current_account_generation();
  ASSERT_TRUE(nb::bridge_link_login(link()));
  EXPECT_EQ(nb::current_account_generation(), g);
}

TEST_F(LinkLoginTest, EveryAnswerHasItsCode) {
  struct Case {
    FakeReply reply;
    std::string code;
  } cases[] = {
      {{.status = 401}, "LINK:refused"},
      {{.status = 403}, "LINK:refused"},
      {{.status = 429}, "LINK:busy"},
      {{.status = 503}, "LINK:offline"},
      {{.status = 500}, "LINK:server:500"},
      {{.status = 204}, "LINK:server:204"},
      {{.status = 302, .headers = {{"Location", "/elsewhere"}}}, "LINK:server:302"},
      {{.body = "<html>", .content_type = "text/html"}, "LINK:server:200"},
      {{.body = R"({"login":"   "})"}, "LINK:refused"},
      {{.body = R"({"tenant":{}})"}, "LINK:refused"},
  };
  // Only 401, 403, 429 and 503 have their own codes. Any other non-200, including 204 and an
  // unfollowed redirect, and a non-JSON 200 give server:<status>. A blank or missing login counts
  // as refused.
  for (const auto& c : cases) EXPECT_EQ(error_for(c.reply), c.code);
  team->stop();
  EXPECT_EQ(nb::bridge_link_login(link()).error(), "LINK:offline");
  EXPECT_EQ(nb::bridge_link_login("  ").error(), "LINK:need");
  EXPECT_EQ(nb::bridge_link_login("novra://connect/").error(), "LINK:broken");
  // None of the failures above stored a session.
  EXPECT_TRUE(read_session().is_null());
}

TEST_F(LinkLoginTest, OwnLinkIsRefusedWithoutARequest) {
  nb::Neighbours n;
  // The host reports the link's own URL as its public address, so the link points back at this
  // machine.
  n.host_public_url = [] { return std::optional<std::string>("https://team.novra.app"); };
  nb::set_neighbours(n);
  EXPECT_EQ(nb::bridge_link_login(link()).error(), "LINK:self");
  EXPECT_EQ(team->requests().size(), 0u);
}

TEST_F(LinkLoginTest, ReplacingAnotherPersonsSessionAdvancesAndKeepsTheirChatsAside) {
  write_session(session_on(bridge.base_url(), "s1", "boris"));
  novra::test::write_file(home.data_dir() / "history" / "x.json", "[]");
  std::vector<std::string> order;
  nb::Neighbours n;
  // Each hook records a name, so the test can check the order of the account-change steps.
  n.forget_history_cache = [&](const std::string&) { order.push_back("forget"); };
  n.clear_failed_downloads = [&] { order.push_back("downloads"); };
  n.zura_erase_after_novra_change = [&] { order.push_back("zura"); };
  n.host_set_window_local = [&](bool on) { order.push_back(on ? "mark" : "unmark"); return novra::Status{}; };
  nb::set_neighbours(n);
  team->route("GET", "/auth/me", {.body = R"({"login":"anna"})"});
  auto g = nb::current_account_generation();
  auto r = nb::bridge_link_login(link());
  ASSERT_TRUE(r) << r.error();
  // An answer without a tenant stores an empty tenant object.
  EXPECT_EQ((*r)["tenant"], json::object());
  // A different person advances the generation by exactly one and the previous history file is
  // removed.
  EXPECT_EQ(nb::current_account_generation(), g + 1);
  EXPECT_EQ(order, (std::vector<std::string>{"forget", "downloads", "zura", "unmark"}));
  EXPECT_FALSE(fs::exists(home.data_dir() / "history" / "x.json"));
  // A link session is never refreshed.
  EXPECT_TRUE(nb::refresh_bridge_session("k3y").error().starts_with("Ключ из ссылки больше не принимается"));
}

}  // namespace
