// The catalogue, the mirror of the hired agents into agents.json, the save
// filter, and the end of the sign-in when the NOVRA person changes.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agents/registry.hpp"
#include "bridge/logout.hpp"
#include "zura/account.hpp"
#include "zura/hired_agents.hpp"
#include "zura/session.hpp"
#include "zura_env.hpp"

namespace {

using namespace novra::zura_tests;
using novra::model::Agent;

// Each test starts signed in to the bridge and to the service with token "z1", and keeps the
// account key that every hired agent id built here embeds as "zura~<key>~<service id>".
class ZuraAgents : public novra::test::ZuraEnv {
 protected:
  void SetUp() override {
    novra_signed_in();
    zura_signed_in("z1");
    // The key is read only after both sign-ins, so it belongs to the account just signed in.
    key = account_key();
  }
  // Collects the "id" of each entry in its stored order, so expectations check both which agents
  // agents.json holds and their order.
  std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a["id"]);
    return out;
  }
  // A hand-made HTTP agent on the bridge with token "s1" and no hired prefix; every fetch, filter
  // and erase below must leave it in place.
  json mine() const { return http_agent_entry("mine", bridge.base_url() + "/api/agents/mine/send", "s1"); }
  std::string key;
};

// Templates pass through untouched, so " k1 " keeps its spaces. Of the six entries, only `full`
// and k4 are kept: k2 lacks a title, " " is a blank key, 3 is not a string key, and "text" is not
// an object.
TEST_F(ZuraAgents, TheCatalogueKeepsCompleteTemplatesAsTheyCame) {
  json full = {{"key", " k1 "}, {"title", "Юрист"}, {"icon", "⚖"}, {"tasks", {"a"}}};
  service.route("GET", "/api/agent-templates",
                answer(200, json::array({full, {{"key", "k2"}}, {{"key", " "}, {"title", "T"}}, {{"key", 3}, {"title", "T"}},
                                         "text", {{"key", "k4"}, {"title", "Бухгалтер"}}})));
  auto got = zura::catalog();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, json::array({full, {{"key", "k4"}, {"title", "Бухгалтер"}}}));
  // A signed-in catalogue request carries the session token as a Bearer header.
  EXPECT_EQ(service.requests("GET", "/api/agent-templates")[0].header("authorization"), "Bearer z1");

  // An object with a "templates" list is accepted as well as a bare array.
  service.route("GET", "/api/agent-templates", answer(200, {{"templates", json::array()}}));
  EXPECT_EQ(*zura::catalog(), json::array());
  // A body that is not JSON becomes the catalogue-unavailable message, not a parse error.
  service.route("GET", "/api/agent-templates", FakeReply{.body = "<html>"});
  EXPECT_EQ(zura::catalog().error(), "Каталог ZURA сейчас недоступен");

  // Without a sign-in the catalogue is asked for without a token.
  ASSERT_TRUE(zura::logout());
  service.route("GET", "/api/agent-templates", answer(200, json::array()));
  // Older requests are cleared so that index 0 below is the request sent after the logout.
  service.clear_requests();
  ASSERT_TRUE(zura::catalog());
  EXPECT_EQ(service.requests("GET", "/api/agent-templates")[0].header("authorization"), "");
}

TEST_F(ZuraAgents, OneItemBecomesOneHttpAgent) {
  // An agent already stored under the same id lends its local state (unread count, settings) to
  // the rebuilt agent.
  std::vector<Agent> existing(1);
  existing[0].id = "zura~" + key + "~7";
  existing[0].name = "Мой Семён";
  existing[0].unread = 4;
  existing[0].settings = {{"muted", true}};
  existing[0].avatarPath = "/pic.png";
  // The arguments are the service item, the account key, the token and the current list. The id "
  // 7 " is trimmed to "7". With no name in the item, the name and initial fall back to that id.
  // avatarPath is not carried over.
  auto a = zura::agent_from_json(json{{"id", " 7 "}}, key, "z1", existing);
  ASSERT_TRUE(a);
  // The colour is read back from the result, because it is checked separately at the end.
  EXPECT_EQ(json::parse(novra::model::serialize_agent(*a)),
            json({{"id", "zura~" + key + "~7"},
                  {"name", "7"},
                  {"role", ""},
                  {"model", ""},
                  {"status", ""},
                  {"avatarInitial", "7"},
                  {"color", a->color},
                  {"connector", {{"kind", "http"}, {"url", "https://zura.novra.app/api/agents/7/send"}, {"token", "z1"}}},
                  {"unread", 4},
                  {"settings", {{"muted", true}}}}));

  // Given an empty existing list, name and role come from the item. The expected initial of "ßeta"
  // is "SS", and the space in the id is percent-encoded in the URL.
  auto sharp = zura::agent_from_json(json{{"id", "a b"}, {"name", "ßeta"}, {"role", "Юрист"}, {"model", "m"}}, key, "z1", {});
  ASSERT_TRUE(sharp);
  EXPECT_EQ(sharp->avatarInitial, "SS");
  EXPECT_EQ(sharp->name, "ßeta");
  EXPECT_EQ(sharp->role, "Юрист");
  EXPECT_EQ(sharp->connector.url, "https://zura.novra.app/api/agents/a%20b/send");

  // Each of these is rejected: a numeric id, a blank id, an id containing "/", a missing id, and
  // an item that is not an object.
  for (const json& bad : {json{{"id", 7}}, json{{"id", "  "}}, json{{"id", "a/b"}}, json{{"name", "x"}}, json("7")})
    EXPECT_FALSE(zura::agent_from_json(bad, key, "z1", {})) << bad.dump();

  // The colour depends on both the account and the id. The same account with ids "1" and "2" gets
  // two different colours. The expected values pin the result so any change to how it is derived
  // shows here.
  struct Colour {
    const char* account;
    const char* id;
    const char* colour;
  } colours[] = {{"0000000000", "1", "#14B8A6"}, {"0000000000", "2", "#6C63FF"}, {"a1b2c3d4e5", "agent-7", "#8B5CF6"}};
  for (const auto& c : colours) EXPECT_EQ(zura::agent_from_json(json{{"id", c.id}}, c.account, "t", {})->color, c.colour);
}

TEST_F(ZuraAgents, AFetchReplacesEveryZuraAgentWithTheServicesList) {
  // The starting list holds the local agent, a stale hired agent "old", and "by-hand", whose
  // address is on the service but whose id lacks the hired prefix.
  write_agents(json::array({mine(), hired_entry(key, "old", "z1"), http_agent_entry("by-hand", "https://zura.novra.app/api/agents/9/send", "z")}));
  // Only "7" and "9" survive. 8 is numeric, "" is blank and "x/y" contains a slash, so all three
  // are skipped. Service order is kept.
  json items = json::array({{{"id", "7"}, {"name", "Семён"}}, {{"id", 8}}, {{"id", ""}}, {{"id", "x/y"}}, {{"id", "9"}}});
  // Both a bare array and an {"agents": [...]} envelope are accepted. The second pass over an
  // already-mirrored list gives the same three ids.
  for (const json& body : {items, json{{"agents", items}}}) {
    service.route("GET", "/api/agents", answer(200, body));
    auto got = zura::fetch_agents();
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].id, "zura~" + key + "~7");
    EXPECT_EQ((*got)[1].id, "zura~" + key + "~9");
    // "old" and "by-hand" are gone. The local agent stays first, ahead of the mirrored ones.
    EXPECT_EQ(ids(read_agents()), (std::vector<std::string>{"mine", "zura~" + key + "~7", "zura~" + key + "~9"}));
  }
  EXPECT_EQ(service.requests("GET", "/api/agents")[0].header("authorization"), "Bearer z1");

  // An object without a list: the account has no agents (any more).
  service.route("GET", "/api/agents", answer(200, {{"items", items}}));
  ASSERT_TRUE(zura::fetch_agents());
  EXPECT_EQ(ids(read_agents()), (std::vector<std::string>{"mine"}));
}

TEST_F(ZuraAgents, AFetchKeepsLocalSettingsButTakesTheServicesName) {
  // The local copy differs in name, unread count, settings and avatar, so each field shows whether
  // it comes from the service or is kept.
  json local = hired_entry(key, "7", "z1");
  local["name"] = "Переименован";
  local["unread"] = 3;
  local["settings"] = {{"pinned", true}};
  local["avatarPath"] = "/x.png";
  write_agents(json::array({local}));
  service.route("GET", "/api/agents", answer(200, json::array({{{"id", "7"}, {"name", "Семён"}}})));
  ASSERT_TRUE(zura::fetch_agents());
  json a = read_agents()[0];
  EXPECT_EQ(a["name"], "Семён");
  EXPECT_EQ(a["unread"], 3);
  EXPECT_EQ(a["settings"], json({{"pinned", true}}));
  EXPECT_FALSE(a.contains("avatarPath"));
}

TEST_F(ZuraAgents, AFetchFailsWithoutTouchingAnUnreadableList) {
  service.route("GET", "/api/agents", answer(200, json::array({{{"id", "7"}}})));
  // Truncated JSON. The fetch must fail instead of replacing it, and must leave its bytes
  // unchanged.
  const std::string damaged = "[{\"id\": \"mine\", ";
  novra::test::write_file(home.data_dir() / "agents.json", damaged);
  auto got = zura::fetch_agents();
  ASSERT_FALSE(got);
  // rfind with position 0 checks that the error starts with the parse-failure prefix.
  EXPECT_EQ(got.error().rfind("Не удалось разобрать agents.json: ", 0), 0u) << got.error();
  EXPECT_EQ(novra::test::read_file(home.data_dir() / "agents.json"), damaged);
}

TEST_F(ZuraAgents, AFetchAnswersItsFailures) {
  struct Case {
    FakeReply reply;
    const char* text;
  } cases[] = {
      {answer(500, json::object()), "ZURA сейчас не отвечает. Попробуйте позже."},
      {answer(403, json::object()), "ZURA сейчас не отвечает. Попробуйте позже."},
      {FakeReply{.body = "", .truncate_missing = 4}, "ZURA сейчас не отвечает. Попробуйте позже."},
      {FakeReply{.body = "nope"}, "ZURA прислал непонятный ответ"},
  };
  // After each failing case the stored hired agent must still be there, so no failure clears the
  // list.
  write_agents(json::array({hired_entry(key, "7", "z1")}));
  for (const auto& c : cases) {
    service.route("GET", "/api/agents", c.reply);
    EXPECT_EQ(zura::fetch_agents().error(), c.text);
    EXPECT_EQ(read_agents().size(), 1u);
  }
  // A refused token is refreshed once and the repeat carries the new one,
  // as do the mirrored agents.
  service.handle("GET", "/api/agents", [](const RecordedRequest& r) {
    // Only the refreshed token "z2" is accepted. The first call with "z1" gets 401, the refresh
    // returns "z2", and the single retry succeeds.
    if (r.header("authorization") == "Bearer z2") return answer(200, json::array({{{"id", "7"}}}));
    return answer(401, json::object());
  });
  service.route("POST", "/auth/refresh", answer(200, {{"sessionToken", "z2"}}));
  auto got = zura::fetch_agents();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)[0].connector.token, "z2");
  // A refresh that fails is the fetch's error.
  service.route("GET", "/api/agents", answer(401, json::object()));
  // With the refresh also refused, the fetch reports the expired-sign-in message.
  service.route("POST", "/auth/refresh", answer(401, json::object()));
  EXPECT_EQ(zura::fetch_agents().error(), "Вход в ZURA истёк — войдите в ZURA снова");
}

TEST_F(ZuraAgents, AMirrorThatCameDuringARefreshCarriesTheNewToken) {
  // The handler rewrites the sign-in file to "z2" while the request is in flight. The mirrored
  // agents must take the token current when the answer is stored, not the one that was sent.
  service.handle("GET", "/api/agents", [this](const RecordedRequest&) {
    // Another request refreshed the sign-in meanwhile.
    json s = read_json(zura_session_path());
    s["sessionToken"] = "z2";
    novra::test::write_file(zura_session_path(), s.dump(2));
    return answer(200, json::array({{{"id", "7"}}}));
  });
  auto got = zura::fetch_agents();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)[0].connector.token, "z2");
  EXPECT_EQ(read_agents()[0]["connector"]["token"], "z2");
}

TEST_F(ZuraAgents, NoSignInNoRequestAndNoChange) {
  write_agents(json::array({hired_entry(key, "7", "z1")}));
  // With no sign-in file the fetch succeeds with an empty list, sends nothing, and does not
  // rewrite agents.json, so the stale hired agent remains.
  fs::remove(zura_session_path());
  auto got = zura::fetch_agents();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(service.count("GET", "/api/agents"), 0u);
  EXPECT_EQ(read_agents().size(), 1u);
}

TEST_F(ZuraAgents, AListThatArrivesAfterALogoutIsDropped) {
  write_agents(json::array({mine()}));
  std::promise<void> logged_out;
  auto released = logged_out.get_future().share();
  // The handler holds the answer until the test has logged out, at most 20 seconds.
  service.handle("GET", "/api/agents", [released](const RecordedRequest&) {
    released.wait_for(std::chrono::seconds(20));
    return answer(200, json::array({{{"id", "7"}}}));
  });
  auto fetch = std::async(std::launch::async, [] { return zura::fetch_agents(); });
  // Waiting for the request to arrive makes the logout fall between the request and its answer.
  ASSERT_TRUE(service.wait_for("GET", "/api/agents", 1));
  ASSERT_TRUE(zura::logout());
  logged_out.set_value();
  auto got = fetch.get();
  ASSERT_TRUE(got) << got.error();
  // The late answer is dropped. Nothing is returned and no hired agent reappears after the logout.
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(ids(read_agents()), (std::vector<std::string>{"mine"}));
}

TEST_F(ZuraAgents, EveryWriteOfTheListKeepsOnlyTheCurrentAccountsAgents) {
  // Only the local agent and the current account's well-formed "~7" are expected to survive.
  // Dropped are another account's agent, "by-hand" on the service address, and three malformed
  // ids: an empty account, an empty service id, and a missing service id.
  auto list = novra::model::read_agent_list(json::array({
      mine(), hired_entry(key, "7", "z1"), hired_entry("ffffffffff", "8", "zx"),
      http_agent_entry("by-hand", "https://zura.novra.app/api/agents/9/send", "z"),
      http_agent_entry("zura~~x", "https://zura.novra.app/api/agents/x/send", "z"),
      http_agent_entry("zura~" + key + "~", "https://zura.novra.app/api/agents/x/send", "z"),
      http_agent_entry("zura~" + key, "https://zura.novra.app/api/agents/x/send", "z")}).dump());
  ASSERT_TRUE(list);
  {
    // save_agents is called here with the registry lock held, while add_agent below is called
    // without it.
    std::lock_guard lock(novra::agents::agents_lock());
    ASSERT_TRUE(novra::agents::save_agents(*list));
  }
  EXPECT_EQ(ids(read_agents()), (std::vector<std::string>{"mine", "zura~" + key + "~7"}));

  // No sign-in: no ZURA agent stays.
  fs::remove(zura_session_path());
  // Adding an unrelated agent rewrites the whole list. With no sign-in file, the filter drops "~7"
  // on that write.
  ASSERT_TRUE(novra::agents::add_agent(*novra::model::deserialize_agent(mine().dump())));
  EXPECT_EQ(ids(read_agents()), (std::vector<std::string>{"mine"}));

  // A sign-in that cannot be read stops a write with ZURA agents, and only
  // such a write.
  fs::create_directories(zura_session_path());
  // The sign-in path is now a directory, so it cannot be read. A write carrying a hired agent is
  // refused with the read error, and the list is left unchanged.
  auto refused = novra::agents::add_agent(*novra::model::deserialize_agent(hired_entry(key, "7", "z1").dump()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Не удалось прочитать вход ZURA: ", 0), 0u) << refused.error();
  EXPECT_EQ(ids(read_agents()), (std::vector<std::string>{"mine"}));
  // A write with no service agent still goes through despite the unreadable sign-in.
  ASSERT_TRUE(novra::agents::add_agent(*novra::model::deserialize_agent(
      http_agent_entry("other", bridge.base_url() + "/api/agents/other/send", "s1").dump())));
  EXPECT_EQ(ids(read_agents()), (std::vector<std::string>{"mine", "other"}));
}

TEST_F(ZuraAgents, ANovraSignOutEndsTheSignInAtTheServiceAndHere) {
  write_agents(json::array({mine(), hired_entry(key, "7", "z1")}));
  // The bridge answers its own logout with an empty object.
  bridge.route("POST", "/auth/logout", {.body = "{}"});
  ASSERT_TRUE(novra::bridge::bridge_logout());
  // The sign-in file is removed by the time bridge_logout returns. The service's logout is awaited
  // separately, so it may arrive later.
  EXPECT_FALSE(fs::exists(zura_session_path()));
  ASSERT_TRUE(service.wait_for("POST", "/auth/logout", 1));
  // The service logout carries the token of the sign-in being ended.
  EXPECT_EQ(service.requests("POST", "/auth/logout")[0].header("authorization"), "Bearer z1");
  EXPECT_NE(log_text().find("[zura] вход ZURA стёрт: выход из NOVRA или вход другим человеком"), std::string::npos);
  json left = read_agents();
  for (const auto& a : left) EXPECT_FALSE(std::string(a["id"]).starts_with("zura~"));
}

}  // namespace
