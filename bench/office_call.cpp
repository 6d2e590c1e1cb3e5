// office_call against the loopback fake bridge (which keeps connections
// alive, as office calls do on each thread), on both roads: the signed-in
// bridge with the session token, and this computer's own bridge with the
// owner key. Each road is measured one call after another and with 32 calls
// in flight at once (32 threads, each warmed up by a few calls first).
// Goal: p99 of one call under 5 ms. The figures go into the table `make
// bench` ends with (bench_results.hpp). Everything happens under a temporary
// HOME; nothing is left running.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_results.hpp"
#include "bridge/neighbours.hpp"
#include "office/office_call.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSequential = 2000;
constexpr int kInFlight = 32;
constexpr int kPerWorker = 100;
constexpr double kGoalMs = 5.0;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * p))];
}

struct Run {
  std::vector<double> ms;
  int failures = 0;
};

// One office_call, timed; a failure or an unexpected status counts.
void timed_call(Run& run, std::mutex* mu) {
  auto t0 = Clock::now();
  auto r = novra::office::office_call("GET", "/api/office/mail?limit=20&folder=INBOX", std::nullopt);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  bool good = r && (*r)["status"] == 200;
  if (mu) {
    std::lock_guard lock(*mu);
    run.ms.push_back(ms);
    run.failures += !good;
  } else {
    run.ms.push_back(ms);
    run.failures += !good;
  }
}

Run sequential() {
  Run run;
  for (int i = 0; i < 50; ++i) timed_call(run, nullptr);  // warm-up
  run = {};
  for (int i = 0; i < kSequential; ++i) timed_call(run, nullptr);
  return run;
}

Run in_flight() {
  Run run;
  std::mutex mu;
  std::vector<std::thread> workers;
  for (int w = 0; w < kInFlight; ++w)
    workers.emplace_back([&] {
      Run warm;  // each worker's first calls open its kept connection
      for (int i = 0; i < 5; ++i) timed_call(warm, nullptr);
      for (int i = 0; i < kPerWorker; ++i) timed_call(run, &mu);
    });
  for (auto& t : workers) t.join();
  return run;
}

void record(const std::string& figure, const Run& run) {
  double p50 = percentile(run.ms, 0.50), p99 = percentile(run.ms, 0.99);
  char measured[200];
  std::snprintf(measured, sizeof measured, "p99 %.2f ms, p50 %.2f ms over %zu calls%s", p99, p50, run.ms.size(),
                run.failures ? ", SOME CALLS FAILED" : "");
  novra::bench::record_figure(figure, "p99 < 5 ms", measured, run.failures == 0 && p99 < kGoalMs);
}

}  // namespace

int main() {
  novra::test::TempHome home;
  novra::test::FakeBridge signed_in, own;
  const std::string body = R"({"mail":[{"id":"m1","subject":"Счёт","from":"a@b.ru","unread":true}]})";
  signed_in.route("GET", "/api/office/mail", {.body = body});
  own.route("GET", "/api/office/mail", {.body = body});

  std::printf("office_call, GET /api/office/mail?limit=20&folder=INBOX on a loopback fake bridge\n");
  novra::test::write_file(home.data_dir() / "session.json",
                          nlohmann::json{{"bridgeUrl", signed_in.base_url()}, {"sessionToken", "s1"}, {"login", "anna"}}
                              .dump(2));
  record("office_call p99, signed-in bridge, one at a time", sequential());
  record("office_call p99, signed-in bridge, 32 in flight", in_flight());

  fs::remove(home.data_dir() / "session.json");
  std::string base = own.base_url();
  novra::bridge::update_neighbours([base](novra::bridge::Neighbours& n) {
    n.host_owner_access = [base] {
      return novra::bridge::OwnerAccess{novra::bridge::OwnerAccessKind::Access, base, std::string(64, 'a')};
    };
  });
  record("office_call p99, own bridge, one at a time", sequential());
  record("office_call p99, own bridge, 32 in flight", in_flight());
  novra::bridge::set_neighbours({});

  return 0;
}
