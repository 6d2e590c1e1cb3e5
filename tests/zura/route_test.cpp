// Which token a conversation call for a hired agent carries: the agent's own,
// also when calls of several agents share a pool of threads, and no route is
// left open on a thread once its operation has ended.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "bridge/bridge_live.hpp"
#include "bridge/neighbours.hpp"
#include "conversations/topics.hpp"
#include "platform/headless/headless_shell.hpp"
#include "zura/route.hpp"
#include "zura/session.hpp"
#include "zura_env.hpp"

namespace {

using namespace novra::zura_tests;

class ZuraRoutes : public novra::test::ZuraEnv {
 protected:
  void SetUp() override {
    novra_signed_in();
    zura_signed_in("z1");
    key = account_key();
  }
  std::string hired(const std::string& service_id) const { return zura::agent_id(key, service_id); }
  std::string token_now() {
    auto t = zura::session_token_for_route();
    return t ? *t : "error: " + t.error();
  }
  std::string key;
};

TEST_F(ZuraRoutes, TheRouteDecidesTheToken) {
  write_agents(json::array({hired_entry(key, "7", "t7"), hired_entry(key, "8", "t8")}));
  EXPECT_EQ(token_now(), "z1");  // no route: the sign-in's token
  EXPECT_FALSE(zura::is_hired_agent_id("mine"));
  EXPECT_EQ(zura::open_routes(), 0);

  struct Case {
    std::string id;
    std::string token;
  } cases[] = {
      {hired("7"), "t7"},
      {hired("7") + "/helper", "t7"},  // a sub-agent: the hired agent's token
      {hired("7") + "/", "error: Вход в ZURA сменился — откройте агента заново"},
      {"zura~", "error: Вход в ZURA сменился — откройте агента заново"},
      {hired("gone"), "error: Вход в ZURA сменился — откройте агента заново"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(zura::is_hired_agent_id(c.id));
    EXPECT_EQ(token_now(), c.token) << c.id;
    zura::route_clear();
  }
  // Routes nest: the inner one closes and the outer one is back.
  ASSERT_TRUE(zura::is_hired_agent_id(hired("7")));
  ASSERT_TRUE(zura::is_hired_agent_id(hired("8")));
  EXPECT_EQ(token_now(), "t8");
  zura::route_clear();
  EXPECT_EQ(token_now(), "t7");
  zura::route_clear();
  EXPECT_EQ(token_now(), "z1");
  EXPECT_EQ(zura::open_routes(), 0);

  fs::remove(zura_session_path());
  EXPECT_EQ(token_now(), "error: Войдите в ZURA");
}

TEST_F(ZuraRoutes, CallsOfTwoHiredAgentsOnAPoolEachCarryTheirOwnToken) {
  write_agents(json::array({hired_entry(key, "a", "ta"), hired_entry(key, "b", "tb"),
                            http_agent_entry("mine", bridge.base_url() + "/api/agents/mine/send", "s1")}));
  service.route("GET", "/api/agents/a/topics", answer(200, {{"topics", json::array()}}));
  service.route("GET", "/api/agents/b/topics", answer(200, {{"topics", json::array()}}));
  bridge.route("GET", "/api/agents/mine/topics", answer(200, {{"topics", json::array()}}));

  const std::vector<std::string> agents = {hired("a"), hired("b"), "mine"};
  std::mutex mu;
  std::deque<std::string> jobs;
  for (int i = 0; i < 60; ++i) jobs.push_back(agents[i % 3]);
  std::vector<std::string> failures;
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&] {
      for (;;) {
        std::string id;
        {
          std::lock_guard lock(mu);
          if (jobs.empty()) return;
          id = jobs.front();
          jobs.pop_front();
        }
        auto got = novra::conversations::bridge_list_topics(id);
        std::lock_guard lock(mu);
        if (!got) failures.push_back(id + ": " + got.error());
      }
    });
  for (auto& t : pool) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  auto tokens = [](const std::vector<RecordedRequest>& seen) {
    std::set<std::string> out;
    for (const auto& r : seen) out.insert(r.header("authorization"));
    return out;
  };
  EXPECT_EQ(tokens(service.requests("GET", "/api/agents/a/topics")), std::set<std::string>{"Bearer ta"});
  EXPECT_EQ(tokens(service.requests("GET", "/api/agents/b/topics")), std::set<std::string>{"Bearer tb"});
  EXPECT_EQ(tokens(bridge.requests("GET", "/api/agents/mine/topics")), std::set<std::string>{"Bearer s1"});
  EXPECT_EQ(service.count("GET", "/api/agents/a/topics"), 20u);
  EXPECT_EQ(zura::open_routes(), 0);
}

TEST_F(ZuraRoutes, ALiveStreamAttemptWithoutATokenClosesItsRoute) {
  // The agent is gone from the list: every attempt fails at the token. Each
  // attempt must have closed its route before the next one begins.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> open_at_start;
    int closed = 0;
  };
  auto seen = std::make_shared<Seen>();
  novra::bridge::update_neighbours([seen](novra::bridge::Neighbours& n) {
    auto real = n.zura_is_hired_agent_id;
    n.zura_is_hired_agent_id = [seen, real](const std::string& id) {
      {
        std::lock_guard lock(seen->mu);
        seen->open_at_start.push_back(zura::open_routes());
      }
      seen->cv.notify_all();
      return real(id);
    };
    auto real_clear = n.zura_route_clear;
    n.zura_route_clear = [seen, real_clear] {
      real_clear();
      {
        std::lock_guard lock(seen->mu);
        ++seen->closed;
      }
      seen->cv.notify_all();
    };
  });
  novra::platform::HeadlessShell shell;
  ASSERT_TRUE(novra::bridge::bridge_live_subscribe(shell, hired("gone"), std::nullopt));
  {
    std::unique_lock lock(seen->mu);
    // Both attempts over (the second closed its route too), so the stream
    // sleeps until it sees the unsubscription and asks nothing more.
    ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen->closed >= 2; }));
  }
  novra::bridge::bridge_live_unsubscribe();
  // The stream's thread ends before the hooks it may still call go away.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (novra::bridge::live_threads_running() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(novra::bridge::live_threads_running(), 0);
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->open_at_start[0], 0);
  EXPECT_EQ(seen->open_at_start[1], 0);
}

}  // namespace
