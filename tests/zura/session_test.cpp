// The sign-in file and its owner check, the account names, the erase with
// the hired agents, and the refresh of a refused service token (once for
// many requests refused together).
#include <gtest/gtest.h>

#include <thread>

#include "agents/registry.hpp"
#include "bridge/session_refresh.hpp"
#include "zura/account.hpp"
#include "zura/hired_agents.hpp"
#include "zura/service.hpp"
#include "zura/session.hpp"
#include "zura_env.hpp"

namespace {

using namespace novra::zura_tests;

// No setup; each test signs in to whatever it needs.
class ZuraSession : public novra::test::ZuraEnv {};

// The service prefix must match exactly, including scheme and case, and be followed by nothing or
// "/". So longer or suffixed hosts, upper-case hosts, http and the empty string are all rejected.
TEST_F(ZuraSession, ServiceAddressesAreRecognisedByteForByte) {
  struct Case {
    const char* url;
    bool on_service;
  } cases[] = {
      {"https://zura.novra.app", true},          {"https://zura.novra.app/api/agents/7/send", true},
      {"https://zura.novra.app/", true},         {"https://zura.novra.appx/api", false},
      {"https://zura.novra.app.evil/x", false},  {"https://ZURA.novra.app/api", false},
      {"http://zura.novra.app/api", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zura::is_service_url(c.url), c.on_service) << c.url;
}

TEST_F(ZuraSession, AccountKeyIgnoresSpacesAndCaseOfTheLogin) {
  json a = {{"login", "  BOSS "}, {"tenant", {{"id", "zt"}}}};
  json b = {{"login", "boss"}, {"tenant", {{"id", "zt"}}}};
  // The login is trimmed and lower-cased, then joined to the tenant id with "@".
  EXPECT_EQ(zura::account_string(a), "boss@zt");
  EXPECT_EQ(zura::account_label(a), zura::account_label(b));
  // The label is pinned to a fixed value because hired agent ids embed it.
  EXPECT_EQ(zura::account_label(a), "a55eee37ea");
  // Missing parts count as empty; Cyrillic logins are lower-cased too.
  EXPECT_EQ(zura::account_label(json::object()), "4c8602249f");
  EXPECT_EQ(zura::account_label(json{{"login", "АННА"}, {"tenant", {{"id", "t"}}}}), "b1418daa39");
  // Another tenant of the same login is another account.
  EXPECT_NE(zura::account_label(json{{"login", "boss"}, {"tenant", {{"id", "zu"}}}}), zura::account_label(b));
}

TEST_F(ZuraSession, ASignInThatIsNotTheNovraPersonsIsErasedWithItsAgents) {
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"not JSON", "{sessionToken"},
      {"without owner", json{{"sessionToken", "z1"}, {"login", "boss"}}.dump()},
      {"empty token",
       json{{"sessionToken", ""}, {"owner", {{"base", "B"}, {"login", "anna"}, {"tenantId", "t1"}}}}.dump()},
      {"another tenant",
       json{{"sessionToken", "z1"}, {"owner", {{"base", "B"}, {"login", "anna"}, {"tenantId", "t2"}}}}.dump()},
      {"another login",
       json{{"sessionToken", "z1"}, {"owner", {{"base", "B"}, {"login", "anne"}, {"tenantId", "t1"}}}}.dump()},
  };
  for (const auto& c : cases) {
    // The bridge person is reset for every case, because each case's erase runs against "anna" of
    // tenant "t1".
    novra_signed_in("anna", "t1");
    std::string file = c.file;
    // Each quoted "B" placeholder is replaced by the bridge's real address, so in the owner cases
    // only the login, tenant or token differ.
    for (auto at = file.find("\"B\""); at != std::string::npos; at = file.find("\"B\""))
      file.replace(at, 3, "\"" + bridge.base_url() + "\"");
    novra::test::write_file(zura_session_path(), file);
    write_agents(json::array({http_agent_entry("mine", bridge.base_url() + "/api/agents/mine/send", "s1"),
                              hired_entry("a55eee37ea", "7", "z1")}));
    // Reading the status performs the check. In every case it reports signed out, deletes the file
    // and leaves only the local agent.
    auto st = zura::status();
    ASSERT_TRUE(st) << c.name << ": " << st.error();
    EXPECT_EQ(*st, json({{"loggedIn", false}})) << c.name;
    EXPECT_FALSE(fs::exists(zura_session_path())) << c.name;
    ASSERT_EQ(read_agents().size(), 1u) << c.name;
    EXPECT_EQ(read_agents()[0]["id"], "mine") << c.name;
  }
  // The log is checked after all cases: the unreadable-file reason and the wrong-or-missing-owner
  // reason each appear at least once.
  std::string log = log_text();
  EXPECT_NE(log.find("[zura] вход ZURA стёрт: файл входа ZURA не читается"), std::string::npos) << log;
  EXPECT_NE(log.find("[zura] вход ZURA стёрт: вход ZURA принадлежит другому человеку NOVRA или без владельца"),
            std::string::npos);
}

TEST_F(ZuraSession, TheOwnerCheckFollowsSessionJson) {
  novra_signed_in("anna", "t1");
  zura_signed_in();
  // Trailing "/" of the stored bridge address: the same person.
  json s = session_on(bridge.base_url() + "//", "s1", "anna", "t1");
  write_session(s);
  ASSERT_TRUE(zura::status());
  EXPECT_EQ((*zura::status())["loggedIn"], true);

  // A blank login: the NOVRA person is unknown, and nothing is erased.
  write_session(session_on(bridge.base_url(), "s1", "  ", "t1"));
  // A blank bridge login makes the status an error and keeps the sign-in file, because the owner
  // cannot be compared.
  auto blank = zura::status();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(),
            "Не удалось узнать логин NOVRA. Проверьте связь с мостом и попробуйте ещё раз. Вход в ZURA не начат.");
  EXPECT_TRUE(fs::exists(zura_session_path()));
  // The look used by the save filter never erases either.
  write_session(session_on(bridge.base_url(), "s1", "other", "t1"));
  // The look used by the save filter succeeds with an empty value for a sign-in of another person,
  // and does not delete the file.
  auto peek = zura::peek_session();
  ASSERT_TRUE(peek);
  EXPECT_FALSE(*peek);
  EXPECT_TRUE(fs::exists(zura_session_path()));

  // Signed out of NOVRA: the sign-in goes at the next read.
  fs::remove(home.data_dir() / "session.json");
  // With the bridge session file removed, the next status read erases the sign-in.
  EXPECT_EQ(*zura::status(), json({{"loggedIn", false}}));
  EXPECT_FALSE(fs::exists(zura_session_path()));
}

TEST_F(ZuraSession, AnEraseWithNothingToEraseLeavesNoTrace) {
  write_agents(json::array({http_agent_entry("mine", bridge.base_url() + "/api/agents/mine/send", "s1")}));
  auto before = novra::test::read_file(home.data_dir() / "agents.json");
  auto mtime = fs::last_write_time(home.data_dir() / "agents.json");
  // No sign-in file and no hired agents. The erase still reports Erased, but leaves agents.json
  // byte-for-byte and time-stamp identical and logs no erasure.
  auto out = zura::erase_signin("проверка");
  EXPECT_EQ(out.kind, zura::EraseKind::Erased);
  EXPECT_EQ(novra::test::read_file(home.data_dir() / "agents.json"), before);
  EXPECT_EQ(fs::last_write_time(home.data_dir() / "agents.json"), mtime);
  EXPECT_EQ(log_text().find("стёрт"), std::string::npos);
}

TEST_F(ZuraSession, RemovingOneAccountsAgentsKeepsTheOthers) {
  novra_signed_in();
  write_agents(json::array({
      http_agent_entry("mine", bridge.base_url() + "/api/agents/mine/send", "s1"),
      hired_entry("aaaaaaaaaa", "1", "z1"),
      hired_entry("bbbbbbbbbb", "2", "z2"),
      http_agent_entry("by-hand", "https://zura.novra.app/api/agents/9/send", "z"),
      http_agent_entry("zura~~x", "https://zura.novra.app/api/agents/x/send", "z"),
      http_agent_entry("zura~k~", "https://zura.novra.app/api/agents/k/send", "z"),
      http_agent_entry("zura~k", "https://zura.novra.app/api/agents/k/send", "z"),
  }));
  // Written directly; no save filter ran. Without a sign-in the filter would
  // drop every ZURA agent, so only the removal decides here.
  novra::agents::set_agents_save_filter({});
  // Removing one account also drops "by-hand" and the malformed "zura~" ids. Only the local agent
  // and the other account's well-formed agent remain.
  ASSERT_TRUE(zura::remove_agents("aaaaaaaaaa"));
  json left = read_agents();
  std::vector<std::string> ids;
  for (const auto& a : left) ids.push_back(a["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"mine", "zura~bbbbbbbbbb~2"}));
}

// Answers the refresh with `answer` and gives what the shared refresh made
// of the current token.
class ZuraRefresh : public ZuraSession {
 protected:
  void SetUp() override {
    novra_signed_in();
    zura_signed_in("z1");
  }
};

TEST_F(ZuraRefresh, AnAnswerTakesOnlyWhatItCarries) {
  // An empty answer keeps "z1" as session and refresh token, and keeps the earlier expiry.
  service.route("POST", "/auth/refresh", answer(200, json::object()));
  auto kept = novra::bridge::refresh_bridge_session("z1");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, "z1");
  json s = read_json(zura_session_path());
  EXPECT_EQ(s["sessionToken"], "z1");
  EXPECT_EQ(s["refreshToken"], "z1");
  EXPECT_EQ(s["expiresAt"], "2030-01-01T00:00:00Z");
  auto seen = service.requests("POST", "/auth/refresh");
  ASSERT_EQ(seen.size(), 1u);
  // The refresh token travels in the body, and the request carries no authorization header.
  EXPECT_EQ(json::parse(seen[0].body), json({{"refreshToken", "z1"}}));
  EXPECT_EQ(seen[0].header("authorization"), "");

  // After this answer the file holds "z2" as both session and refresh token, and the explicit null
  // replaces the expiry.
  service.route("POST", "/auth/refresh", answer(200, {{"sessionToken", "z2"}, {"expiresAt", nullptr}}));
  write_agents(json::array({hired_entry(account_key(), "7", "z1")}));
  auto fresh = novra::bridge::refresh_bridge_session("z1");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, "z2");
  s = read_json(zura_session_path());
  EXPECT_EQ(s["sessionToken"], "z2");
  EXPECT_EQ(s["refreshToken"], "z2");
  EXPECT_TRUE(s["expiresAt"].is_null());
  // The hired agents carry the new token.
  EXPECT_EQ(read_agents()[0]["connector"]["token"], "z2");
}

// Only a 401 with code "session_expired" deletes the sign-in. A 401 with another code gives the
// same message but keeps "z1". A 500, non-JSON or truncated answer gives the not-responding
// message.
TEST_F(ZuraRefresh, ARefusedRefreshEndsTheSignInOnlyWhenTheServiceSaysItExpired) {
  struct Case {
    FakeReply reply;
    bool erased;
    std::string text;
  } cases[] = {
      {answer(401, {{"code", "session_expired"}}), true, "Вход в ZURA истёк — войдите в ZURA снова"},
      {answer(401, {{"code", "other"}}), false, "Вход в ZURA истёк — войдите в ZURA снова"},
      {answer(500, json::object()), false, "ZURA сейчас не отвечает. Попробуйте позже."},
      {FakeReply{.body = "not json"}, false, "ZURA сейчас не отвечает. Попробуйте позже."},
      {FakeReply{.body = "", .truncate_missing = 10}, false, "ZURA сейчас не отвечает. Попробуйте позже."},
  };
  for (const auto& c : cases) {
    // The sign-in is re-created only after a case that erased it.
    if (!fs::exists(zura_session_path())) zura_signed_in("z1");
    service.route("POST", "/auth/refresh", c.reply);
    auto out = novra::bridge::refresh_bridge_session("z1");
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error(), c.text);
    EXPECT_EQ(fs::exists(zura_session_path()), !c.erased) << c.reply.body;
    if (!c.erased) {
      EXPECT_EQ(read_json(zura_session_path())["sessionToken"], "z1");
    }
  }
}

TEST_F(ZuraRefresh, RequestsRefusedTogetherRefreshOnce) {
  // Ten catalogue requests with the first token are all refused before any
  // refresh runs; the refresh answers slowly, so the others wait behind it.
  constexpr int kThreads = 10;
  service.handle("GET", "/api/agent-templates", [this](const RecordedRequest& r) {
    if (r.header("authorization") == "Bearer z2") return answer(200, json::array({{{"key", "k"}, {"title", "T"}}}));
    // Each refused request is held until all ten have arrived, so all are refused with "z1" before
    // any refresh.
    service.wait_for("GET", "/api/agent-templates", kThreads);
    return answer(401, json::object());
  });
  service.route("POST", "/auth/refresh",
                FakeReply{.body = json{{"sessionToken", "z2"}}.dump(), .delay = std::chrono::milliseconds(300)});
  std::vector<std::thread> threads;
  std::vector<std::string> answers(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto got = zura::catalog();
      // Each thread writes only its own slot, so no lock is needed.
      answers[i] = got ? got->dump() : got.error();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(service.count("POST", "/auth/refresh"), 1u);
  for (const auto& a : answers) EXPECT_EQ(a, R"([{"key":"k","title":"T"}])");

  // Long after, the replaced token is a stranger again.
  novra::test::set_test_time(1'700'000'000 + zura::kReplacedTokenGraceSec + 1);
  auto stale = novra::bridge::refresh_bridge_session("z1");
  ASSERT_FALSE(stale);
  EXPECT_EQ(service.count("POST", "/auth/refresh"), 1u);
}

TEST_F(ZuraRefresh, OnlyA401IsRefreshedAndOnlyOnce) {
  // A 403 is not refreshed.
  service.route("GET", "/api/agent-templates", answer(403, json::object()));
  EXPECT_EQ(zura::catalog().error(), "Каталог ZURA сейчас недоступен");
  EXPECT_EQ(service.count("POST", "/auth/refresh"), 0u);

  service.route("GET", "/api/agent-templates", answer(401, json::object()));
  service.route("POST", "/auth/refresh", answer(200, {{"sessionToken", "z2"}}));
  // The retry with "z2" is refused again. That gives the sign-in message instead of a second
  // refresh.
  EXPECT_EQ(zura::catalog().error(), "Войдите в ZURA, чтобы продолжить.");
  auto seen = service.requests("GET", "/api/agent-templates");
  // Three requests in total: the earlier 403 call (history is kept across route changes), the
  // refused "z1" call, and the single retry with "z2".
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].header("authorization"), "Bearer z2");
  EXPECT_EQ(service.count("POST", "/auth/refresh"), 1u);
}

}  // namespace
