// Reactions, the raw history of an agent and approval requests: every answer
// goes to the window as {"status", "body"}; only a missing answer is an error.
#include <gtest/gtest.h>

#include <filesystem>

#include "conv_env.hpp"
#include "conversations/approvals.hpp"
#include "conversations/reactions.hpp"

namespace cv = novra::conversations;
namespace nb = novra::bridge;
using json = nlohmann::json;
using novra::test::FakeReply;

namespace {

class ReactionsTest : public novra::test::ConversationEnv {
 protected:
  void SetUp() override { signed_in(); }
};

// Each command must send exactly one request whose agent id and topic are percent-encoded, so they
// cannot change the path or the query. For example "a/b~c" becomes "a%2Fb~c": the slash is escaped
// and the unreserved tilde is kept. A bare ".." becomes "%2E%2E" so no dot segment can be
// collapsed away. An empty topic and an absent topic both leave the query out. Add and remove send
// the emoji and message id as a JSON body with the keys in sorted order.
TEST_F(ReactionsTest, EachCommandAddressesTheAgentAndTopicAsOneSegment) {
  struct Case {
    std::string name;
    std::string agent;
    std::optional<std::string> topic;
    std::string method, target, body;
  };
  const Case cases[] = {
      {"list", "a1", std::nullopt, "GET", "/api/agents/a1/reactions", ""},
      {"list", "a1", "", "GET", "/api/agents/a1/reactions", ""},
      {"add", "a1", "t 1", "POST", "/api/agents/a1/reactions?topic=t%201", R"({"emoji":"👍","id":"m1"})"},
      {"remove", "a/b~c", "x/y&z=1", "DELETE", "/api/agents/a%2Fb~c/reactions?topic=x%2Fy%26z%3D1",
       R"({"emoji":"👍","id":"m1"})"},
      {"raw", "..", std::nullopt, "GET", "/api/agents/%2E%2E/history", ""},
      {"raw", ".", "..", "GET", "/api/agents/%2E/history?topic=%2E%2E", ""},
      {"raw", "a1", "t1", "GET", "/api/agents/a1/history?topic=t1", ""},
  };
  bridge.handle("GET", "", [](const novra::test::RecordedRequest&) { return FakeReply{.body = "{}"}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.target);
    bridge.clear_requests();
    // The result starts as a failure, so a case name that matches none of the branches below fails
    // the ASSERT_TRUE instead of passing unchecked.
    novra::Result<json> r = novra::fail("?");
    if (c.name == "list") r = cv::bridge_reactions_list(c.agent, c.topic);
    if (c.name == "add") r = cv::bridge_reaction_add(c.agent, c.topic, "m1", "👍");
    if (c.name == "remove") r = cv::bridge_reaction_remove(c.agent, c.topic, "m1", "👍");
    if (c.name == "raw") r = cv::bridge_raw_history(c.agent, c.topic);
    ASSERT_TRUE(r) << r.error();
    auto seen = bridge.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, c.body);
    // The session bearer token and a non-empty device token go out on every one of these commands.
    EXPECT_EQ(seen[0].header("authorization"), "Bearer s1");
    EXPECT_FALSE(seen[0].header("x-device-token").empty());
  }
}

// Every status, 2xx, 4xx or 5xx, is a successful result shaped as {"body","status"}. A body that
// is empty or not JSON becomes an empty object: the 410 with no body and the 502 HTML page both
// give {}.
TEST_F(ReactionsTest, StatusesArePassedThrough) {
  struct Case {
    int status;
    std::string body;
    json expected;
  };
  const Case cases[] = {
      {200, R"({"reactions":{"m1":["👍"]}})", json::parse(R"({"reactions":{"m1":["👍"]}})")},
      {404, R"({"error":"message not found"})", json::parse(R"({"error":"message not found"})")},
      {409, R"({"error":"already"})", json::parse(R"({"error":"already"})")},
      {410, "", json::object()},
      {429, R"({"retryAfter":3})", json::parse(R"({"retryAfter":3})")},
      {502, "<html>Bad gateway</html>", json::object()},
      {403, R"({"error":"no"})", json::parse(R"({"error":"no"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Routing the same path again replaces the previous reply, so each case sees only its own
    // status and body.
    bridge.route("POST", "/api/agents/a1/reactions", {.status = c.status, .body = c.body});
    auto r = cv::bridge_reaction_add("a1", std::nullopt, "m1", "❤");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json({{"body", c.expected}, {"status", c.status}}));
    // The serialised form must begin with the body key, which follows from nlohmann::json keeping
    // object keys sorted ("body" before "status").
    EXPECT_EQ(r->dump().rfind(R"({"body":)", 0), 0u);
  }
}

// Without a refresh token, a 401 cannot be retried. It comes back as an ordinary answer with
// status 401, and the history is requested exactly once.
TEST_F(ReactionsTest, UnauthorisedAfterAFailedRefreshIsAnAnswerNotAnError) {
  write_session({{"bridgeUrl", bridge.base_url()}, {"sessionToken", "s1"}});  // no refresh token
  bridge.route("GET", "/api/agents/a1/history", {.status = 401, .body = R"({"error":"expired"})"});
  auto r = cv::bridge_raw_history("a1", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 401);
  EXPECT_EQ(bridge.count("GET", "/api/agents/a1/history"), 1u);
}

// In the id "zura~h1~x~1", everything after the hire segment ("x~1", tildes included) is the
// remote agent id. The call goes only to the hired service, with the route token, never to the
// signed-in bridge. The route is cleared once the call is done.
TEST_F(ReactionsTest, HiredAgentsGoToTheServiceWithTheRouteToken) {
  novra::test::FakeBridge zura;
  zura_on(zura.base_url());
  zura.route("GET", "/api/agents/x~1/reactions", {.body = R"({"r":[]})"});
  auto r = cv::bridge_reactions_list("zura~h1~x~1", "t");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 200);
  auto seen = zura.requests().at(0);
  EXPECT_EQ(seen.target, "/api/agents/x~1/reactions?topic=t");
  EXPECT_EQ(seen.header("authorization"), "Bearer hire-token");
  EXPECT_EQ(routes_cleared, 1);
  EXPECT_TRUE(bridge.requests().empty());
}

// With the session file gone, the reaction calls fail with the sign-in text before any request is
// sent.
TEST_F(ReactionsTest, NoSessionIsAnError) {
  std::filesystem::remove(home.data_dir() / "session.json");
  EXPECT_EQ(cv::bridge_reactions_list("a1", std::nullopt).error(), "Сессия не найдена — выполните вход");
  EXPECT_TRUE(bridge.requests().empty());
}

class ApprovalsTest : public novra::test::ConversationEnv {
 protected:
  // Replaces the neighbours' host_owner_access hook with one that always reports the given kind,
  // base and key. The lambdas capture by copy, so the values outlive this call.
  void host(nb::OwnerAccessKind kind, const std::string& base = "", const std::string& key = "") {
    nb::update_neighbours([=](nb::Neighbours& n) {
      n.host_owner_access = [=] { return nb::OwnerAccess{kind, base, key}; };
    });
  }
};

TEST_F(ApprovalsTest, ConfirmationUrls) {
  EXPECT_EQ(cv::confirmation_url("https://b///", "c1", ""), "https://b/api/confirmations/c1");
  EXPECT_EQ(cv::confirmation_url("https://b", "a/b?c", "/decide"), "https://b/api/confirmations/a%2Fb%3Fc/decide");
  EXPECT_EQ(cv::confirmation_url("https://b", "", ""), "https://b/api/confirmations/");
  EXPECT_EQ(cv::confirmation_url("https://b", "", "/decide"), "https://b/api/confirmations//decide");
}

// A signed-in session wins over hosting: both the state query and the decision go to the signed-in
// bridge, and the owned bridge gets nothing. The trailing slash on the session URL does not double
// the separator. "c/1" is sent as "c%2F1". The 409 from the decision comes back as an answer with
// body {"error":"decided"}.
TEST_F(ApprovalsTest, SignedInBridgeIsAskedEvenWhenHosting) {
  write_session(session_on(bridge.base_url() + "/", "s1"));
  novra::test::FakeBridge own;
  host(nb::OwnerAccessKind::Access, own.base_url(), std::string(64, 'k'));
  bridge.route("GET", "/api/confirmations/c%2F1", {.body = R"({"state":"pending"})"});
  bridge.route("POST", "/api/confirmations/c1/decide", {.status = 409, .body = R"({"error":"decided"})"});

  auto state = cv::bridge_confirm_state("c/1");
  ASSERT_TRUE(state) << state.error();
  auto decide = cv::bridge_confirm_decide("c1", false);
  ASSERT_TRUE(decide) << decide.error();
  EXPECT_EQ(*decide, json({{"body", {{"error", "decided"}}}, {"status", 409}}));

  auto seen = bridge.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/confirmations/c%2F1");
  EXPECT_EQ(seen[1].body, R"({"allow":false})");
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("authorization"), "Bearer s1");
    EXPECT_FALSE(r.header("x-device-token").empty());
  }
  EXPECT_TRUE(own.requests().empty());
}

// This fixture never calls signed_in, so the owned bridge is used instead. Its owner key is sent
// as the bearer token and no device-token header is added. A 404 with a non-JSON body is still an
// answer, with an empty object as its body.
TEST_F(ApprovalsTest, WithoutASignInTheOwnBridgeIsAskedWithTheOwnerKey) {
  novra::test::FakeBridge own;
  const std::string key(64, 'a');
  host(nb::OwnerAccessKind::Access, own.base_url(), key);
  own.route("POST", "/api/confirmations/c1/decide", {.body = R"({"ok":true})"});
  own.route("GET", "/api/confirmations/c1", {.status = 404, .body = "not json"});

  auto decide = cv::bridge_confirm_decide("c1", true);
  ASSERT_TRUE(decide) << decide.error();
  EXPECT_EQ(*decide, json({{"body", {{"ok", true}}}, {"status", 200}}));
  auto state = cv::bridge_confirm_state("c1");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, json({{"body", json::object()}, {"status", 404}}));

  auto seen = own.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"allow":true})");
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("authorization"), "Bearer " + key);
    EXPECT_EQ(r.headers.count("x-device-token"), 0u);
  }
}

// NotYet and an owned bridge that does not answer both give the same "still starting" text.
// Stopping the fake after reading its address leaves an address with nothing behind it. With no
// hosting and no session, the sign-in text is returned.
TEST_F(ApprovalsTest, OwnBridgeNotReadyOrSilentAndNoBridgeAtAll) {
  const std::string starting = "Офис на этом компьютере ещё запускается. Подождите несколько секунд и попробуйте снова";
  host(nb::OwnerAccessKind::NotYet);
  EXPECT_EQ(cv::bridge_confirm_state("c1").error(), starting);

  novra::test::FakeBridge own;
  std::string base = own.base_url();
  own.stop();
  host(nb::OwnerAccessKind::Access, base, std::string(64, 'a'));
  EXPECT_EQ(cv::bridge_confirm_decide("c1", true).error(), starting);

  host(nb::OwnerAccessKind::None);
  EXPECT_EQ(cv::bridge_confirm_state("c1").error(), "Сессия не найдена — выполните вход");
}

TEST_F(ApprovalsTest, UnreadableSessionCountsAsASignIn) {
  // Creating a directory beneath it makes session.json itself a directory, so it exists but cannot
  // be read as a file.
  std::filesystem::create_directories(home.data_dir() / "session.json" / "x");
  novra::test::FakeBridge own;
  host(nb::OwnerAccessKind::Access, own.base_url(), std::string(64, 'a'));
  // An unreadable session is not treated as absent: the sign-in error is returned and the owned
  // bridge is never asked, even though hosting reports access.
  EXPECT_EQ(cv::bridge_confirm_state("c1").error(), "Сессия не найдена — выполните вход");
  EXPECT_TRUE(own.requests().empty());
}

}  // namespace
