// The phone API under load, on loopback with wrk (Debian's package):
//   - GET /api/agents from 32 connections with 1, 100 and 10,000 paired
//     devices: requests per second, p50 and p99, and the bytes of
//     devices.json written per request (lastSeen is written at most once a
//     minute per device, so this should be near 0);
//     goal: p99 under 5 ms with 100 devices;
//   - 32 logins at once (each hashes a password 100,000 times): latency and
//     CPU time;
//   - the history route on a history of 100,000 messages: time and the peak
//     resident memory it added;
//   - a request while 200 connections trickle their headers; goal: answered
//     within 1 s.
// Prints the figures and records those for the table `make bench` ends
// with. Everything happens under a temporary HOME; the server is stopped at
// the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "model/phone_records.hpp"
#include "phone/api_server.hpp"
#include "phone/devices.hpp"
#include "phone/host_address.hpp"
#include "phone/local_users.hpp"
#include "phone/state_files.hpp"
#include "bench_results.hpp"
#include "shell/atomic_write.hpp"
#include "shell/config.hpp"
#include "shell/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every URL and socket below uses this loopback address, and main passes it to
// host_address_testing::set_address before the server starts.
constexpr const char* kHost = "127.0.0.2";

// Adds user and system CPU time for the whole process, with every thread included. For example, 1
// s 500,000 µs of user time and 0 s 250,000 µs of system time give 1.75.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads the first /proc/self/status line that starts with key. For "VmRSS:   12345 kB", stol skips
// the spaces and stops at the unit, giving 12345. A missing key yields 0.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

// wrk's latency figure ("1.23ms", "850.00us", "1.02s") in milliseconds.
double millis(const std::string& text) {
  // stod reads the leading number and ignores the unit. "us" and "ms" must be tested before the
  // bare "s", because both of them also end with it: "850.00us" gives 0.85 and "1.02s" gives 1020.
  double v = std::stod(text);
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

struct WrkFigures {
  bool ok = false;
  double rps = 0, p50 = 0, p99 = 0;
  long requests = 0, non_2xx = 0;
};

WrkFigures run_wrk(int port, const std::string& token) {
  std::string url = std::string("http://") + kHost + ":" + std::to_string(port) + "/api/agents";
  // Runs four threads over 32 connections for five seconds with the latency distribution printed;
  // 60 s is passed as the time limit for the run.
  auto out = novra::process::run({.program = "wrk",
                                  .args = {"-t4", "-c32", "-d5s", "--latency", "-H", "Authorization: Bearer " + token, url}},
                                 60s);
  WrkFigures f;
  if (!out || out->exit_code != 0) {
    std::fprintf(stderr, "wrk failed: %s\n", out ? out->err.c_str() : out.error().message.c_str());
    return f;
  }
  std::smatch m;
  const std::string& t = out->out;
  // Each figure is scraped from wrk's text report. A missing line leaves its field at 0, so a
  // report with no Non-2xx line counts as having none.
  if (std::regex_search(t, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(t, m, std::regex(R"(50%\s+([0-9.]+[mu]?s))"))) f.p50 = millis(m[1]);
  if (std::regex_search(t, m, std::regex(R"(99%\s+([0-9.]+[mu]?s))"))) f.p99 = millis(m[1]);
  if (std::regex_search(t, m, std::regex(R"((\d+) requests in)"))) f.requests = std::stol(m[1]);
  if (std::regex_search(t, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) f.non_2xx = std::stol(m[1]);
  f.ok = f.requests > 0 && f.non_2xx == 0;
  return f;
}

// devices.json with `n` records; the last one's plain token is returned.
std::string write_devices(int n) {
  // n must be at least 1, because list.back() needs a record. Only the hash of each token is
  // stored, each record gets a time 30 days ahead, and every record with i % 7 == 0 is revoked.
  std::vector<novra::model::DeviceRecord> list;
  auto now = novra::phone::utc_now();
  std::string stamp = novra::model::utc_time_text(now);
  std::string token;
  for (int i = 0; i < n; ++i) {
    token = "token-" + std::to_string(i);
    list.push_back({"dev-" + std::to_string(1000000000000000LL + i), "device " + std::to_string(i),
                    novra::phone::token_hash(token), stamp, novra::model::utc_time_text(now + 24h * 30), stamp,
                    i % 7 == 0, std::nullopt});
  }
  // The returned token must work, so the last record is never revoked. With n = 1, its only record
  // is i = 0, which would otherwise be revoked.
  list.back().revoked = false;
  // A failed save aborts the run, since every measurement below depends on this file.
  if (!novra::phone::save_devices(list)) std::abort();
  return token;
}

}  // namespace

int main() {
  novra::test::TempHome home;
  novra::phone::host_address_testing::set_address(std::string(kHost));
  json agents = json::array();
  // Writes ten mock agents, a0 to a9, for GET /api/agents to list; a0's history is read at the
  // end.
  for (int i = 0; i < 10; ++i)
    agents.push_back({{"id", "a" + std::to_string(i)}, {"name", "Агент " + std::to_string(i)}, {"role", "r"},
                      {"model", "sonnet"}, {"status", ""}, {"avatarInitial", "А"}, {"color", "#123"},
                      {"connector", {{"kind", "mock"}}}});
  novra::test::write_file(home.data_dir() / "agents.json", agents.dump(2));
  novra::model::Config config = novra::get_config();
  config.apiEnabled = true;
  // Port 0 leaves the choice of port open, and the port actually used is read back through
  // api_server_port.
  config.apiPort = 0;
  if (!novra::save_config(config)) return 1;
  // wrk's connections, the trickling ones and the logins below stand for
  // many phones, but all come from one address.
  novra::phone::api_server_testing::set_connections_per_peer(novra::phone::kMaxOpenConnections);
  novra::phone::api_server_apply_config();
  // Polls up to 500 times at 10 ms intervals, which is five seconds, for the server to report its
  // port.
  for (int i = 0; i < 500 && !novra::phone::api_server_port(); ++i) std::this_thread::sleep_for(10ms);
  if (!novra::phone::api_server_port()) return 1;
  int port = *novra::phone::api_server_port();

  // Bytes of devices.json the writer puts down, counted at its temporary files.
  std::atomic<long> device_saves{0};
  // The counter is atomic because server threads may save devices.json while main reads it.
  // Temporary files with any other name are not counted.
  novra::atomic_write_testing::set_hooks(
      [&](novra::atomic_write_testing::FileOp op, const fs::path& p) {
        if (op == novra::atomic_write_testing::FileOp::TempWrite && p.filename().string().starts_with("devices.json"))
          ++device_saves;
        return 0;
      },
      {});

  bool all_ok = true;
  for (int n : {1, 100, 10000}) {
    // devices.json is written before the counter is reset, so the setup save is not counted.
    std::string token = write_devices(n);
    auto size = fs::file_size(home.data_dir() / "devices.json");
    device_saves = 0;
    WrkFigures f = run_wrk(port, token);
    // Bytes per request is saves times file size divided by requests: 2 saves of a 1,000,000-byte
    // file over 100,000 requests give 20 B. With no requests the result is 0, which avoids a
    // division by zero.
    double bytes = f.requests ? static_cast<double>(device_saves.load()) * size / f.requests : 0;
    all_ok = all_ok && f.ok;
    std::printf("GET /api/agents, 32 connections, %5d devices: %ld requests, %ld saves of devices.json%s\n", n,
                f.requests, device_saves.load(), f.ok ? "" : "  FAILED");
    char measured[240];
    std::snprintf(measured, sizeof measured, "%.0f req/s, p50 %.2f ms, p99 %.2f ms, %.1f B written/request",
                  f.rps, f.p50, f.p99, bytes);
    // Only the 100-device case is judged against the 5 ms goal; the other cases are recorded with
    // "-" and no verdict.
    bool met = f.ok && (n != 100 || f.p99 < 5.0);
    novra::bench::record_figure("GET /api/agents, 32 connections, " + std::to_string(n) + " devices",
                                n == 100 ? "p99 < 5 ms" : "-", measured,
                                n == 100 ? std::optional<bool>(met) : std::nullopt);
  }
  novra::atomic_write_testing::set_hooks({}, {});

  // Normal requests while 200 connections trickle their headers a byte at a time.
  {
    std::string token = write_devices(1);
    std::vector<int> slow;
    // Sockets that fail to connect are closed and left out, so fewer than 200 may trickle.
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, kHost, &a.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) slow.push_back(fd);
      else ::close(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      const std::string text = "GET /api/agents HTTP/1.1\r\nX-Slow: ";
      for (std::size_t k = 0; !done; ++k) {
        // Sends one byte per connection every 50 ms. Once k passes the end of the text, its last
        // byte, a space, is sent again and again, so the header never ends. MSG_NOSIGNAL keeps a
        // connection closed by the server from raising SIGPIPE, and send errors are ignored.
        for (int fd : slow) (void)::send(fd, &text[std::min(k, text.size() - 1)], 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(50ms);
      }
    });
    std::vector<double> took;
    int answered = 0;
    static const novra::http::Client client;
    for (int i = 0; i < 20; ++i) {
      novra::http::Request r{.url = std::string("http://") + kHost + ":" + std::to_string(port) + "/api/agents"};
      r.headers.emplace_back("Authorization", "Bearer " + token);
      r.timeout = 30s;
      auto t0 = Clock::now();
      auto out = client.send(r);
      took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      answered += out && out->status == 200;
    }
    done = true;
    trickle.join();
    for (int fd : slow) ::close(fd);
    // Of the 20 sorted times, took[10] serves as the p50 and the last one is the maximum. The goal
    // needs all 20 answered, with the slowest under 1000 ms.
    std::sort(took.begin(), took.end());
    bool met = answered == 20 && took.back() < 1000;
    char measured[200];
    std::snprintf(measured, sizeof measured, "p50 %.1f ms, max %.1f ms, %d/20 answered", took[10], took.back(),
                  answered);
    novra::bench::record_figure("a request while 200 connections trickle", "answered within 1 s", measured, met);
    // all_ok counts only the answers; a slow answer fails the recorded figure but not the exit
    // code.
    all_ok = all_ok && answered == 20;
  }

  // 32 logins at once.
  write_devices(1);
  auto user = novra::phone::local_users_add("bench", "bench-password");
  if (!user) return 1;
  // Each thread writes only its own slot latencies[i], so no lock is needed.
  std::vector<double> latencies(32);
  std::atomic<int> failed{0};
  double cpu_before = cpu_seconds();
  auto start = Clock::now();
  {
    std::vector<std::thread> phones;
    for (int i = 0; i < 32; ++i)
      phones.emplace_back([&, i] {
        // One static client, initialised once, is shared by all 32 threads.
        static const novra::http::Client client;
        novra::http::Request r{.method = "POST",
                               .url = std::string("http://") + kHost + ":" + std::to_string(port) + "/api/login",
                               .body = R"({"login":"bench","password":"bench-password"})"};
        r.timeout = 120s;
        auto t0 = Clock::now();
        auto out = client.send(r);
        latencies[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!out || out->status != 200) ++failed;
      });
    for (auto& t : phones) t.join();
  }
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // The CPU time covers every thread of this process for the span of the logins.
  double cpu = cpu_seconds() - cpu_before;
  std::sort(latencies.begin(), latencies.end());
  if (failed) std::printf("32 logins at once: %d failed\n", failed.load());
  char measured[240];
  // With 32 sorted latencies, latencies[16] is taken as the p50 and latencies[31] is the maximum.
  std::snprintf(measured, sizeof measured, "all in %.2f s, p50 %.0f ms, max %.0f ms, CPU %.2f s", wall,
                latencies[16], latencies[31], cpu);
  novra::bench::record_figure("32 concurrent logins", "-", measured, std::nullopt);
  all_ok = all_ok && !failed;

  // A history of 100,000 messages.
  {
    // The history is built as raw JSON text rather than through the record writer: 100,000 records
    // joined by commas inside one array.
    std::string text = "[";
    for (int i = 0; i < 100000; ++i) {
      if (i) text += ",";
      text += R"({"role":")" + std::string(i % 2 ? "agent" : "user") + R"(","text":"Сообщение номер )" +
              std::to_string(i) + R"( с текстом средней длины для проверки","ts":"10:00","attachments":[],"mid":"m)" +
              std::to_string(i) + "\"}";
    }
    text += "]";
    // The history is stored for agent a0, the first of the agents written at the start.
    novra::test::write_file(home.data_dir() / "history" / "a0.json", text);
    std::string token = write_devices(1);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
    // Records the resident size in kB just before the request; the peak below is measured relative
    // to it.
    long rss_before = status_kb("VmRSS:");
    auto t0 = Clock::now();
    static const novra::http::Client client;
    novra::http::Request r{.url = std::string("http://") + kHost + ":" + std::to_string(port) + "/api/agents/a0/history"};
    r.headers.emplace_back("Authorization", "Bearer " + token);
    r.timeout = 120s;
    auto out = client.send(r);
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // VmHWM is the peak resident size since the reset above, so the difference in kB is the growth
    // during the request. It is printed divided by 1024, as MB.
    long peak = status_kb("VmHWM:") - rss_before;
    // A body larger than half the file's size is taken to mean the history came back.
    bool ok = out && out->status == 200 && out->body.size() > text.size() / 2;
    all_ok = all_ok && ok;
    std::printf("history of 100,000 messages (%.1f MB file): %.2f s, peak memory +%.0f MB (answer %.1f MB)%s\n",
                text.size() / 1e6, took, peak / 1024.0, out ? out->body.size() / 1e6 : 0.0, ok ? "" : "  FAILED");
    std::snprintf(measured, sizeof measured, "%.2f s, peak +%.0f MB", took, peak / 1024.0);
    novra::bench::record_figure("history route, 100,000 messages", "-", measured, std::nullopt);
  }

  // Disabling the API and applying the config again stops the server before exit.
  config.apiEnabled = false;
  (void)novra::save_config(config);
  novra::phone::api_server_apply_config();
  return all_ok ? 0 : 1;
}
