// The hire service client against a loopback stand-in of the service (TLS,
// reached under the built-in address through the client's host mapping).
//   Two concurrent hires of one template and name while the service takes
//   5 s to answer: the second waits behind the first, then is answered from
//   the confirmed hire without a request of its own. Its wait is printed.
//   500 hired agents mirrored by one fetch: the fetch and the save of
//   agents.json, median of 20. Goal: under 50 ms on loopback.
// Both figures join the table of `make bench`. Everything happens under a
// temporary HOME; nothing is left running.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_results.hpp"
#include "http/client.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_home.hpp"
#include "zura/account.hpp"
#include "zura/hire.hpp"
#include "zura/hired_agents.hpp"
#include "zura/install.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using novra::test::FakeReply;
using novra::bench::load_average;

constexpr int kAgents = 500;
constexpr int kFetchRounds = 20;
constexpr double kFetchGoalMs = 50.0;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  novra::test::TempHome home;
  fs::create_directories(home.path() / "tls");
  novra::test::FakeBridge service(
      {.tls = true, .tls_names = {"zura.novra.app"}, .tls_dir = (home.path() / "tls").string()});
  novra::http::test_hooks::set_loopback_only(true);
  novra::http::test_hooks::map_host("zura.novra.app", 443, service.port());
  novra::http::test_hooks::set_extra_ca(service.ca_file());
  novra::zura::install_client();
  novra::test::write_file(home.data_dir() / "session.json",
                          json{{"bridgeUrl", "http://127.0.0.1:9"}, {"sessionToken", "s1"}, {"login", "anna"},
                               {"tenant", {{"id", "t1"}}}}
                              .dump(2));
  service.route("POST", "/auth/login", {.body = json{{"sessionToken", "z1"}, {"tenant", {{"id", "zt"}}}}.dump()});
  if (!novra::zura::login("boss", "pw")) {
    std::fprintf(stderr, "zura: the sign-in failed\n");
    return 1;
  }

  // Two hires at once while the service takes 5 s.
  service.route("POST", "/api/agents",
                FakeReply{.status = 201, .body = R"({"id":"a-1"})", .delay = std::chrono::seconds(5)});
  auto first = std::async(std::launch::async, [] { return novra::zura::hire("lawyer", "Семён"); });
  service.wait_for("POST", "/api/agents", 1);
  auto second_start = Clock::now();
  auto second = std::async(std::launch::async, [] { return novra::zura::hire("lawyer", "Семён"); });
  auto second_result = second.get();
  double second_wait = ms_since(second_start);
  auto first_result = first.get();
  bool hired_once = first_result && second_result && (*first_result)["outcome"] == "hired" &&
                    *first_result == *second_result && service.count("POST", "/api/agents") == 1;

  // 500 hired agents mirrored by one fetch.
  json items = json::array();
  for (int i = 0; i < kAgents; ++i)
    items.push_back({{"id", "agent-" + std::to_string(i)}, {"name", "Агент " + std::to_string(i)}, {"role", "Юрист"}});
  service.route("GET", "/api/agents", {.body = items.dump()});
  std::vector<double> fetches;
  bool all_mirrored = true;
  for (int round = 0; round < kFetchRounds; ++round) {
    auto start = Clock::now();
    auto got = novra::zura::fetch_agents();
    fetches.push_back(ms_since(start));
    if (!got || got->size() != kAgents) all_mirrored = false;
  }
  std::sort(fetches.begin(), fetches.end());
  double median = (fetches[kFetchRounds / 2 - 1] + fetches[kFetchRounds / 2]) / 2;
  std::string load = load_average();

  std::printf("two concurrent hires of one template and name, the service answering after 5 s\n");
  std::printf("  the second waited %.0f ms and %s\n", second_wait,
              hired_once ? "got the first's agent without a request" : "DID NOT GET THE FIRST'S AGENT ALONE");
  std::printf("%d hired agents mirrored by one fetch (fetch + save of agents.json)\n", kAgents);
  std::printf("  median %.1f ms of %d, fastest %.1f ms, slowest %.1f ms   load %s\n", median, kFetchRounds,
              fetches.front(), fetches.back(), load.c_str());
  if (!all_mirrored) std::printf("  SOME FETCHES FAILED\n");

  char measured[160];
  std::snprintf(measured, sizeof measured, "%.0f ms (load %s)", second_wait, load.c_str());
  novra::bench::record_figure("second of two concurrent hires, service answering after 5 s",
                              "waits for the first, no second request", measured, hired_once);
  std::snprintf(measured, sizeof measured, "%.1f ms median of %d (load %s)", median, kFetchRounds, load.c_str());
  novra::bench::record_figure("500 hired agents mirrored by one fetch (fetch + save)", "< 50 ms", measured,
                              all_mirrored && median < kFetchGoalMs);
  service.stop();
  return 0;
}
