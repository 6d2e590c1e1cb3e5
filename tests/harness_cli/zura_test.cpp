// The hire service through the harness, as the window uses it: the
// service's built-in https address reaches a loopback fake through the test
// build's host mapping. A hired agent appears in the agent list and answers
// a message; a hire whose answer was lost is continued with the same key
// after the application restarts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness_process.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_home.hpp"

using nlohmann::json;
using novra::test::FakeBridge;
using novra::test::FakeReply;
using novra::test::HarnessProcess;
using namespace std::chrono_literals;

namespace {

// Builds a fake reply from a JSON value, with 200 as the default status.
FakeReply answer(const json& body, int status = 200) { return FakeReply{.status = status, .body = body.dump()}; }

class ZuraThroughHarness : public novra::test::TempHomeTest {
 protected:
  // Each test gets a TLS fake for zura.novra.app, a mapping to its loopback port and a test CA, so
  // the service's https address reaches the fake.
  void SetUp() override {
    std::filesystem::create_directories(home.path() / "tls");
    service = std::make_unique<FakeBridge>(
        FakeBridge::Options{.tls = true, .tls_names = {"zura.novra.app"}, .tls_dir = (home.path() / "tls").string()});
    setenv("NOVRA_TEST_MAP_HOST", ("zura.novra.app:443:127.0.0.1:" + std::to_string(service->port())).c_str(), 1);
    setenv("NOVRA_TEST_EXTRA_CA", service->ca_file().c_str(), 1);
    // The NOVRA person the service sign-in belongs to.
    novra::test::write_file(home.data_dir() / "session.json",
                            json{{"bridgeUrl", "http://127.0.0.1:9"}, {"sessionToken", "s1"},
                                 {"login", "anna"}, {"tenant", {{"id", "t1"}}}}
                                .dump(2));
    // Every service login answers with the session token zh1; later tests check that exact token
    // in the Authorization headers.
    service->route("POST", "/auth/login",
                   answer({{"sessionToken", "zh1"}, {"tenant", {{"id", "zt"}, {"name", "Студия"}}}}));
  }
  // Clears the mapping variables, since setenv affects the whole test process.
  void TearDown() override {
    unsetenv("NOVRA_TEST_MAP_HOST");
    unsetenv("NOVRA_TEST_EXTRA_CA");
  }
  // Records a test failure when a harness answer has no "ok", and returns the "ok" value, or a
  // null json if it is missing.
  static json ok(const json& line) {
    EXPECT_TRUE(line.contains("ok")) << line.dump();
    return line.value("ok", json());
  }
  // Created in SetUp, once the temporary home exists, and destroyed with the fixture.
  std::unique_ptr<FakeBridge> service;
};

TEST_F(ZuraThroughHarness, AHiredAgentJoinsTheListAndAnswers) {
  service->route("GET", "/api/agent-templates", answer(json::array({{{"key", "lawyer"}, {"title", "Юрист"}}})));
  service->route("POST", "/api/agents", answer({{"id", "a-1"}}, 201));
  service->route("GET", "/api/agents", answer(json::array({{{"id", "a-1"}, {"name", "Семён"}, {"role", "Юрист"}}})));
  service->route("POST", "/api/agents/a-1/send", answer({{"reply", "Здравствуйте, я Семён."}}));

  HarnessProcess h;
  EXPECT_EQ(ok(h.call("zura_status")), json({{"loggedIn", false}}));
  json signed_in = ok(h.call("zura_login", {{"login", "boss"}, {"password", "pw"}}));
  EXPECT_EQ(signed_in["tenantName"], "Студия");
  // The account string returned by login is part of the hired agent's id.
  const std::string account = signed_in["account"];
  EXPECT_EQ(ok(h.call("zura_status"))["loggedIn"], true);
  EXPECT_EQ(ok(h.call("zura_catalog")), json::array({{{"key", "lawyer"}, {"title", "Юрист"}}}));

  json hired = ok(h.call("zura_hire", {{"template", "lawyer"}, {"name", "Семён"}}));
  // A hired agent's id has the form zura~<account>~<remote id>, here zura~<account>~a-1.
  const std::string agent_id = "zura~" + account + "~a-1";
  EXPECT_EQ(hired, json({{"agentId", agent_id}, {"message", "Агент нанят"}, {"outcome", "hired"}}));

  json fetched = ok(h.call("zura_fetch_agents"));
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["id"], agent_id);
  json listed = ok(h.call("list_agents"));
  ASSERT_EQ(listed.size(), 1u);
  // list_agents includes the hired agent under the name the service reports.
  EXPECT_EQ(listed[0]["name"], "Семён");

  json reply = h.call("send_message", {{"agentId", agent_id}, {"text", "Привет"}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  // The service's reply text must appear in the send_message answer.
  EXPECT_NE(reply.dump().find("Здравствуйте, я Семён."), std::string::npos) << reply.dump();
  auto sent = service->requests("POST", "/api/agents/a-1/send");
  ASSERT_EQ(sent.size(), 1u);
  // The message is forwarded once, with the service token zh1 as a Bearer header and the text in
  // the body.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer zh1");
  EXPECT_EQ(json::parse(sent[0].body)["text"], "Привет");

  // Its conversation calls go to the service with its token.
  service->route("GET", "/api/agents/a-1/topics", answer({{"topics", json::array({{{"id", "t1"}}})}}));
  EXPECT_EQ(ok(h.call("bridge_list_topics", {{"agentId", agent_id}})), json::array({{{"id", "t1"}}}));
  // Topic listing for the hired agent also goes to the service with token zh1.
  EXPECT_EQ(service->requests("GET", "/api/agents/a-1/topics")[0].header("authorization"), "Bearer zh1");

  ok(h.call("zura_logout"));
  // After logout the hired agent no longer appears in list_agents.
  EXPECT_EQ(ok(h.call("list_agents")), json::array());

  // Deleting the account: after the word, the service confirms.
  ok(h.call("zura_login", {{"login", "boss"}, {"password", "pw"}}));
  service->route("POST", "/auth/delete", answer(json::object()));
  // The confirmation word is accepted with spaces around it; a successful delete also logs out
  // locally, as the following zura_status shows.
  EXPECT_EQ(ok(h.call("zura_delete_account", {{"password", "pw"}, {"confirm", " Удалить "}})),
            json({{"deleted", true}, {"localLogout", true}, {"message", "Аккаунт ZURA удалён."}}));
  EXPECT_EQ(ok(h.call("zura_status")), json({{"loggedIn", false}}));
}

TEST_F(ZuraThroughHarness, ARetryAfterARestartSendsTheSameKey) {
  // The first answer is lost: the connection drops after the request.
  service->route("POST", "/api/agents", FakeReply{.body = "", .truncate_missing = 9});
  {
    HarnessProcess h;
    ok(h.call("zura_login", {{"login", "boss"}, {"password", "pw"}}));
    EXPECT_EQ(ok(h.call("zura_hire", {{"template", "lawyer"}, {"name", "Семён"}}))["outcome"], "uncertain");
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
  }
  // The new route replaces the truncated one for the second harness process.
  service->route("POST", "/api/agents", answer({{"id", "a-1"}}));
  HarnessProcess again;
  // A new process, a name with spaces around it, and still a hire with the same idempotency key as
  // the lost attempt.
  EXPECT_EQ(ok(again.call("zura_hire", {{"template", "lawyer"}, {"name", " Семён "}}))["outcome"], "hired");
  auto seen = service->requests("POST", "/api/agents");
  // Both attempts reached the service: exactly two posts, each with a non-empty and identical
  // idempotency-key.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].header("idempotency-key").empty());
  EXPECT_EQ(seen[0].header("idempotency-key"), seen[1].header("idempotency-key"));
}

}  // namespace
