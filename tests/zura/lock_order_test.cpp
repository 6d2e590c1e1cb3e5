// Everything that takes the client's locks at once: hires, fetches, a hired
// agent's conversation call that meets 401 and refreshes, logouts, sign-ins
// and plain writes of the agent list. Nothing may wait for ever, and the
// agent list must stay readable with only the current account's hired
// agents. Built with -DNOVRA_TSAN=ON, ThreadSanitizer also reports any two
// locks taken in opposite orders (and fails the run).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "agents/registry.hpp"
#include "conversations/topics.hpp"
#include "zura/account.hpp"
#include "zura/hire.hpp"
#include "zura/hired_agents.hpp"
#include "zura/route.hpp"
#include "zura/session.hpp"
#include "zura_env.hpp"

namespace {

using namespace novra::zura_tests;

class ZuraLockOrder : public novra::test::ZuraEnv {};

TEST_F(ZuraLockOrder, EveryOperationAtOnceFinishesAndKeepsTheListSound) {
  novra_signed_in();
  std::atomic<int> next_token{1};
  auto fresh = [&] { return "tok-" + std::to_string(next_token++); };
  zura_signed_in(fresh());
  // A token is refused the first time it is seen, so conversation calls keep
  // running into 401 and refreshing.
  auto seen = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  auto first_sight = [seen](const RecordedRequest& r) {
    std::lock_guard lock(seen->first);
    return seen->second.insert(r.header("authorization")).second;
  };
  service.handle("POST", "/auth/login", [&](const RecordedRequest&) {
    return answer(200, {{"sessionToken", fresh()}, {"tenant", {{"id", "zt"}}}});
  });
  service.handle("POST", "/auth/refresh", [&](const RecordedRequest&) { return answer(200, {{"sessionToken", fresh()}}); });
  service.route("POST", "/auth/logout", answer(200, json::object()));
  service.handle("GET", "/api/agents", [](const RecordedRequest&) {
    return answer(200, json::array({{{"id", "a"}}, {{"id", "b"}}}));
  });
  std::atomic<int> hired{0};
  service.handle("POST", "/api/agents", [&](const RecordedRequest&) {
    return answer(201, {{"id", "h" + std::to_string(hired++)}});
  });
  service.handle("GET", "/api/agents/a/topics", [first_sight](const RecordedRequest& r) {
    return first_sight(r) ? answer(401, json::object()) : answer(200, {{"topics", json::array()}});
  });
  ASSERT_TRUE(zura::fetch_agents());

  constexpr int kRounds = 12;
  auto worker = [](auto body) {
    return std::thread([body] {
      for (int i = 0; i < kRounds; ++i) body(i);
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(worker([](int i) { (void)zura::hire("lawyer", "Агент " + std::to_string(i)); }));
  threads.push_back(worker([](int) { (void)zura::fetch_agents(); }));
  threads.push_back(worker([](int) {
    auto key = zura::peek_session();
    (void)novra::conversations::bridge_list_topics(zura::agent_id(key && *key ? **key : "x", "a"));
  }));
  threads.push_back(worker([](int i) {
    if (i % 3 == 0) (void)zura::logout();
  }));
  threads.push_back(worker([](int i) {
    if (i % 3 == 1) (void)zura::login("boss", "pw");
  }));
  const std::string mine_url = bridge.base_url() + "/api/agents/m/send";
  threads.push_back(worker([mine_url](int i) {
    auto a = novra::model::deserialize_agent(
        novra::test::http_agent_entry("mine-" + std::to_string(i % 4), mine_url, "s1").dump());
    (void)novra::agents::add_agent(*a);
  }));
  for (auto& t : threads) t.join();

  EXPECT_EQ(zura::open_routes(), 0);
  auto list = novra::agents::list_agents();
  ASSERT_TRUE(list) << list.error();
  auto current = zura::peek_session();
  ASSERT_TRUE(current);
  for (const auto& a : *list) {
    if (!zura::is_zura_agent(a)) continue;
    ASSERT_TRUE(*current) << a.id << " stayed without a sign-in";
    auto id = zura::parse_hired_id(a.id);
    ASSERT_TRUE(id) << a.id;
    EXPECT_EQ(id->account, **current) << a.id;
  }
}

}  // namespace
