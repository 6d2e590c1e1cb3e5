/*
 * Tests refresh_bridge_session against a fake bridge. A successful refresh rewrites session.json
 * with a fixed set of keys and a rolling list of replaced tokens. Concurrent callers share one
 * request, sessions with nothing to refresh are refused without a request, and each failure maps
 * to a fixed text. The tests also cover the refused-refresh-token memory used at sign-out and a
 * session replaced mid-request. They check that new tokens reach only agents under the same
 * bridge, and that the own-window path asks /local/session with the owner key from the installed
 * Neighbours.
 */
#include "bridge/session_refresh.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/neighbours.hpp"
#include "support/bridge_env.hpp"

namespace nb = novra::bridge;
using json = nlohmann::json;
using novra::test::FakeReply;
using novra::test::http_agent_entry;

namespace {

class SessionRefreshTest : public novra::test::BridgeEnvTest {};

// Six refreshes in a row each get the next t-number from the handler. refreshedFrom holds the five
// most recent replaced tokens, newest first, so t0 has dropped out after the sixth. Keys outside
// the known set, such as extra and a false link, are not written back.
TEST_F(SessionRefreshTest, WritesTheNewSessionAndKeepsFiveReplacedTokens) {
  json s = session_on(bridge.base_url() + "/", "t0");
  s["link"] = false;
  s["extra"] = "dropped";
  write_session(s);
  int n = 0;
  bridge.handle("POST", "/auth/refresh", [&n](const novra::test::RecordedRequest&) {
    return FakeReply{.body = json{{"sessionToken", "t" + std::to_string(++n)}}.dump()};
  });
  std::string token = "t0";
  for (int i = 0; i < 6; ++i) {
    auto fresh = nb::refresh_bridge_session(token);
    ASSERT_TRUE(fresh) << fresh.error();
    token = *fresh;
  }
  json stored = read_session();
  EXPECT_EQ(stored["sessionToken"], "t6");
  EXPECT_EQ(stored["refreshedFrom"], json::array({"t5", "t4", "t3", "t2", "t1"}));
  // r-t0 is the refresh token this fixture's session started with, and no reply carried a new one.
  EXPECT_EQ(stored["refreshToken"], "r-t0") << "an answer without a refresh token keeps the old one";
  // The tenant comes from the stored session; the replies do not carry one.
  EXPECT_EQ(stored["tenant"], (json{{"id", "t1"}}));
  EXPECT_EQ(stored["bridgeUrl"], bridge.base_url());
  EXPECT_FALSE(stored.contains("extra"));
  EXPECT_FALSE(stored.contains("link"));
  // An older token that another refresh already replaced: the stored one, no request.
  EXPECT_EQ(nb::refresh_bridge_session("t4").value_or(""), "t6");
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 6u);
}

// Both threads present t0 while the only reply is delayed by 100 ms. Both must end with t1 and the
// bridge must see one request, so the second caller reuses the first caller's result instead of
// refreshing again.
TEST_F(SessionRefreshTest, TwoThreadsWithTheSameRefusedTokenRefreshOnce) {
  write_session(session_on(bridge.base_url(), "t0"));
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"t1"})", .delay = std::chrono::milliseconds(100)});
  std::string a, b;
  std::thread x([&] { a = nb::refresh_bridge_session("t0").value_or("fail"); });
  std::thread y([&] { b = nb::refresh_bridge_session("t0").value_or("fail"); });
  x.join();
  y.join();
  EXPECT_EQ(a, "t1");
  EXPECT_EQ(b, "t1");
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 1u);
}

// Each case is a session the refresh cannot use. A different current token, or none, reads as a
// changed session; a link session gets its own text; a missing refresh token or bridge URL reads
// as expired. The request count stays at zero across all five cases.
TEST_F(SessionRefreshTest, RefusesWithoutARequestWhenThereIsNothingToRefresh) {
  struct Case {
    const char* what;
    json session;
    std::string text;
  } cases[] = {
      {"another sign-in", session_on(bridge.base_url(), "other"), "Сессия сменилась — войдите снова"},
      {"token missing", json{{"bridgeUrl", bridge.base_url()}, {"refreshToken", "r"}}, "Сессия сменилась — войдите снова"},
      {"link session", json{{"bridgeUrl", bridge.base_url()}, {"sessionToken", "t0"}, {"link", true}},
       "Ключ из ссылки больше не принимается. Выйдите из аккаунта и подключитесь по новой ссылке с основного компьютера"},
      {"no refresh token", json{{"bridgeUrl", bridge.base_url()}, {"sessionToken", "t0"}}, "Сессия истекла — войдите снова"},
      {"no bridge", json{{"sessionToken", "t0"}}, "Сессия истекла — войдите снова"},
  };
  for (const auto& c : cases) {
    write_session(c.session);
    EXPECT_EQ(nb::refresh_bridge_session("t0").error(), c.text) << c.what;
  }
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 0u);
}

// A 403 on refresh is reported as expired, and its refresh token is remembered for one take only.
TEST_F(SessionRefreshTest, RefusedRefreshTokenIsRememberedForTheSignOut) {
  write_session(session_on(bridge.base_url(), "t0"));
  bridge.route("POST", "/auth/refresh", {.status = 403});
  EXPECT_EQ(nb::refresh_bridge_session("t0").error(), "Сессия истекла — войдите снова");
  EXPECT_TRUE(nb::take_refused_refresh_token("r-t0"));
  EXPECT_FALSE(nb::take_refused_refresh_token("r-t0"));
  // After nine distinct keys the oldest, k0, is gone, while the repeated k8 does not push out k1,
  // so a duplicate does not take another slot.
  for (int i = 0; i < 9; ++i) nb::remember_refused_refresh_token("k" + std::to_string(i));
  nb::remember_refused_refresh_token("k8");
  EXPECT_FALSE(nb::take_refused_refresh_token("k0"));
  EXPECT_TRUE(nb::take_refused_refresh_token("k1"));
  EXPECT_TRUE(nb::take_refused_refresh_token("k8"));
}

// A server error puts the trimmed body after the status. A non-JSON body and an empty sessionToken
// each have their own text. None of these failures changes the stored token.
TEST_F(SessionRefreshTest, OtherFailuresGiveTheirTexts) {
  write_session(session_on(bridge.base_url(), "t0"));
  bridge.route("POST", "/auth/refresh", {.status = 500, .body = "  boom  ", .content_type = "text/plain"});
  EXPECT_EQ(nb::refresh_bridge_session("t0").error(), "Ошибка обновления сессии (HTTP 500): boom");
  bridge.route("POST", "/auth/refresh", {.body = "<html>", .content_type = "text/html"});
  EXPECT_TRUE(nb::refresh_bridge_session("t0").error().starts_with("Мост вернул не-JSON на refresh: "));
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":""})"});
  EXPECT_EQ(nb::refresh_bridge_session("t0").error(), "Мост не вернул sessionToken при refresh");
  EXPECT_EQ(read_session()["sessionToken"], "t0");
}

// The handler replaces session.json before it answers, so the refresh reads the file again after
// the request and, finding another token, drops t1 and reports a changed session.
TEST_F(SessionRefreshTest, SessionChangedDuringTheRequestWins) {
  write_session(session_on(bridge.base_url(), "t0"));
  bridge.handle("POST", "/auth/refresh", [this](const novra::test::RecordedRequest&) {
    write_session(session_on(bridge.base_url(), "someone-else", "boris"));
    return FakeReply{.body = R"({"sessionToken":"t1"})"};
  });
  EXPECT_EQ(nb::refresh_bridge_session("t0").error(), "Сессия сменилась — войдите снова");
  EXPECT_EQ(read_session()["sessionToken"], "someone-else");
}

// Agents whose URL is the bridge base or lies under its path get t1. a3's host only starts with
// the base. The local agent l keeps t0 even though its URL is under the base, so the agent's kind
// counts as well as its address.
TEST_F(SessionRefreshTest, NewTokenGoesOnlyIntoAgentsOfThisBridge) {
  std::string base = bridge.base_url();
  write_session(session_on(base, "t0"));
  write_agents(json::array({
      http_agent_entry("a1", base + "/api/agents/a1/send", "t0"),
      http_agent_entry("a2", base, "t0"),
      http_agent_entry("a3", base + "9/api/agents/a3/send", "t0"),
      novra::test::agent_entry("l", "local", base + "/x", "t0"),
  }));
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"t1"})"});
  ASSERT_TRUE(nb::refresh_bridge_session("t0"));
  json agents = read_agents();
  EXPECT_EQ(agents[0]["connector"]["token"], "t1");
  EXPECT_EQ(agents[1]["connector"]["token"], "t1");
  EXPECT_EQ(agents[2]["connector"]["token"], "t0") << "a longer host that merely starts with the address";
  EXPECT_EQ(agents[3]["connector"]["token"], "t0");
  EXPECT_NE(log_text().find("sessionToken обновлён по refresh (после 401)"), std::string::npos);
}

// A local session with the owner login and tenant falls back to /local/session after a 401 from
// /auth/refresh. It sends the key from host_owner_access as a Bearer header, stores w1 and keeps
// local true. set_neighbours must run before the refresh so the hook is in place.
TEST_F(SessionRefreshTest, OwnBridgeWindowSessionIsRenewedWithTheOwnerKey) {
  std::string base = bridge.base_url();
  json s = session_on(base, "t0", "owner", "novra");
  s["local"] = true;
  write_session(s);
  nb::Neighbours n;
  n.host_owner_access = [base] { return nb::OwnerAccess{nb::OwnerAccessKind::Access, base, std::string(64, 'a')}; };
  nb::set_neighbours(n);
  bridge.route("POST", "/auth/refresh", {.status = 401});
  bridge.route("POST", "/local/session", {.body = R"({"sessionToken":"w1","login":"owner"})"});
  auto fresh = nb::refresh_bridge_session("t0");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, "w1");
  EXPECT_EQ(read_session()["local"], true);
  EXPECT_EQ(bridge.requests("POST", "/local/session")[0].header("authorization"), "Bearer " + std::string(64, 'a'));
}

}  // namespace
