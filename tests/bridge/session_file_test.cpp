/*
 * Tests the stored bridge session file. The two loaders and the stored check must agree on which
 * session.json contents make a usable session. The own-bridge-window predicate and the small field
 * readers must classify each JSON shape. Saving a new session under the lock must drop only the
 * agents tied to the previous bridge address and copy them aside first. Each test uses the
 * fixture's home folder together with its session, agents and log helpers.
 */
#include "bridge/session_file.hpp"

#include <gtest/gtest.h>

#include "bridge/account_generation.hpp"
#include "support/bridge_env.hpp"

namespace nb = novra::bridge;
using json = nlohmann::json;
using novra::test::http_agent_entry;

namespace {

class SessionFileTest : public novra::test::BridgeEnvTest {};

// The three readers meet the same file states in turn: no file, a URL with trailing slashes, a URL
// that trims to nothing, an empty token and text that does not parse. A URL made only of slashes
// trims to an empty bridge_url, which the plain loader accepts but the full loader treats as no
// session.
TEST_F(SessionFileTest, ReadersAgreeOnWhatIsAUsableSession) {
  EXPECT_EQ(nb::load_bridge_session().error(), nb::kNoSessionText);
  EXPECT_EQ(nb::load_bridge_session_full().error(), nb::kNoSessionText);
  EXPECT_FALSE(nb::bridge_session_stored());

  // A string tenant is not an object with an id, so the full loader reports an empty tenant_id.
  // login is absent, so it comes back empty as well.
  write_session({{"bridgeUrl", "https://b.example///"}, {"sessionToken", "s1"}, {"tenant", "str"}});
  auto s = nb::load_bridge_session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bridge_url, "https://b.example");
  auto full = nb::load_bridge_session_full();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->tenant_id, "");
  EXPECT_EQ(full->login, "");

  write_session({{"bridgeUrl", "///"}, {"sessionToken", "s1"}});
  ASSERT_TRUE(nb::load_bridge_session());
  EXPECT_EQ(nb::load_bridge_session()->bridge_url, "");
  EXPECT_EQ(nb::load_bridge_session_full().error(), nb::kNoSessionText);

  // An empty sessionToken makes the plain loader name the missing token, and bridge_session_stored
  // then reports false.
  write_session({{"bridgeUrl", "https://b.example"}, {"sessionToken", ""}});
  EXPECT_EQ(nb::load_bridge_session().error(), "В session.json нет sessionToken");
  EXPECT_FALSE(nb::bridge_session_stored());

  // Broken JSON is a parse error for the loader, yet bridge_session_stored still reports true, so
  // the stored check is looser than the loader for unreadable files. previous_session_identity
  // yields nothing here.
  novra::test::write_file(home.data_dir() / "session.json", "{oops");
  EXPECT_TRUE(nb::load_bridge_session().error().starts_with("Ошибка разбора session.json: "));
  EXPECT_TRUE(nb::bridge_session_stored());
  EXPECT_FALSE(nb::previous_session_identity(home.data_dir() / "session.json"));
}

// Only a boolean true under local marks the window, and a boolean true under link cancels it; a
// string "true" under either key is ignored. Without local, the window also qualifies with a
// loopback URL that has a port, the exact lowercase owner login and the expected tenant id; a
// different case, a missing port or a non-loopback host each fail.
TEST_F(SessionFileTest, OwnBridgeWindowRecognition) {
  struct Case {
    json session;
    bool own;
  } cases[] = {
      {{{"local", true}}, true},
      {{{"local", true}, {"link", true}}, false},
      {{{"link", "true"}, {"local", true}}, true},
      {{{"local", "true"}}, false},
      {{{"bridgeUrl", "http://localhost:8787"}, {"login", "owner"}, {"tenant", {{"id", "novra"}}}}, true},
      {{{"bridgeUrl", "http://127.0.0.1:8787"}, {"login", "owner"}, {"tenant", {{"id", "novra"}}}}, true},
      {{{"bridgeUrl", "http://localhost:8787"}, {"login", "Owner"}, {"tenant", {{"id", "novra"}}}}, false},
      {{{"bridgeUrl", "http://localhost"}, {"login", "owner"}, {"tenant", {{"id", "novra"}}}}, false},
      {{{"bridgeUrl", "https://b.example"}, {"login", "owner"}, {"tenant", {{"id", "novra"}}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(nb::session_is_own_bridge_window(c.session), c.own) << c.session.dump();

  // window_session_at compares the stored URL, trailing slash trimmed, with the given base, and it
  // also requires a non-empty sessionToken.
  json own = {{"local", true}, {"bridgeUrl", "http://127.0.0.1:9/"}, {"sessionToken", "t"}};
  EXPECT_TRUE(nb::window_session_at(own.dump(), "http://127.0.0.1:9"));
  EXPECT_FALSE(nb::window_session_at(own.dump(), "http://127.0.0.1:10"));
  own["sessionToken"] = "";
  EXPECT_FALSE(nb::window_session_at(own.dump(), "http://127.0.0.1:9"));
}

// session_refresh_token gives nothing for an empty token or for text that does not parse.
// session_tenant_value gives an empty object when tenant is absent and the raw value otherwise.
// session_token_matches reports Missing when sessionToken is not a string.
TEST_F(SessionFileTest, SmallQuestions) {
  EXPECT_EQ(nb::session_refresh_token(R"({"refreshToken":"r"})").value_or(""), "r");
  EXPECT_FALSE(nb::session_refresh_token(R"({"refreshToken":""})"));
  EXPECT_FALSE(nb::session_refresh_token("nope"));
  EXPECT_EQ(nb::session_tenant_value(json::object()), json::object());
  EXPECT_EQ(nb::session_tenant_value({{"tenant", 5}}), 5);
  EXPECT_EQ(nb::session_token_matches({{"sessionToken", "a"}}, "a"), nb::TokenMatch::Equal);
  EXPECT_EQ(nb::session_token_matches({{"sessionToken", "b"}}, "a"), nb::TokenMatch::Different);
  EXPECT_EQ(nb::session_token_matches({{"sessionToken", 1}}, "a"), nb::TokenMatch::Missing);
}

// Of the four agents only a1 goes: its send URL lies under the previous bridge's path. a2 is the
// bare previous address and stays, a3's host merely starts with the previous host, and local1 has
// no URL.
TEST_F(SessionFileTest, SavingDropsOnlyAgentsUnderThePreviousBridgeAndKeepsACopy) {
  write_agents(json::array({
      http_agent_entry("a1", "https://old.example/api/agents/a1/send", "s"),
      http_agent_entry("a2", "https://old.example", "s"),
      http_agent_entry("a3", "https://old.example.evil/api/agents/a3/send", "s"),
      novra::test::agent_entry("local1", "local", std::nullopt, std::nullopt),
  }));
  // The previous identity carries the old bridge address that selects which agents are dropped;
  // the new session text is written verbatim, with no reformatting.
  nb::SessionIdentity prev{"anna", "https://old.example", "t1"};
  auto path = home.data_dir() / "session.json";
  ASSERT_TRUE(nb::bridge_save_session_locked(prev, path, R"({"x":1})"));
  json agents = read_agents();
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0]["id"], "a2");
  EXPECT_EQ(agents[1]["id"], "a3");
  EXPECT_EQ(novra::test::read_file(path), R"({"x":1})");
  // The log line gives the number of dropped agents in brackets.
  EXPECT_NE(log_text().find("смена аккаунта: сняты мостовые агенты прежнего (1)"), std::string::npos);
  // The dropped entry is kept in a dated folder.
  bool kept = false;
  // The copy folder has a varying suffix, so the loop scans the data folder for the prefix and
  // looks for a1's id in the agents.json it copied.
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
    if (e.path().filename().string().starts_with("agents-prezhnie-"))
      kept = novra::test::read_file(e.path() / "agents.json").find("\"a1\"") != std::string::npos;
  EXPECT_TRUE(kept);
}

// A malformed agents.json is left byte for byte and only logged; the save of the new session still
// succeeds.
TEST_F(SessionFileTest, DamagedAgentListDoesNotBlockTheSignIn) {
  novra::test::write_file(home.data_dir() / "agents.json", "[{broken");
  nb::SessionIdentity prev{"anna", "https://old.example", "t1"};
  auto path = home.data_dir() / "session.json";
  ASSERT_TRUE(nb::bridge_save_session_locked(prev, path, "{}"));
  EXPECT_EQ(novra::test::read_file(home.data_dir() / "agents.json"), "[{broken");
  EXPECT_NE(log_text().find("мостовые агенты прежнего не сняты"), std::string::npos);
}

}  // namespace
