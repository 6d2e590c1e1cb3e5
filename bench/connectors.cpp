// Costs of the turns that go to another machine: how soon the first piece of
// a streamed SSH turn reaches the window (first turn to a new machine versus
// the turns after it), how much memory the upload of the largest allowed
// attachment takes, and how many streamed pieces per second the HTTP road
// turns into window events. Runs against a loopback sshd with the fake claude
// and a loopback agent server, in a temporary HOME. Prints figures; asserts
// nothing.
//
//   bench_connectors
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/headless/headless_shell.hpp"
#include "support/fake_bridge.hpp"
#include "support/ssh_rig.hpp"
#include "support/temp_home.hpp"
#include "turns/http_connector.hpp"
#include "turns/one_shot.hpp"
#include "turns/runner.hpp"
#include "turns/ssh_connector.hpp"
#include "turns/turn_events.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace novra;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed time from t0 to t1 in fractional milliseconds.
double ms_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Value in KiB of a /proc/self/status field such as VmRSS or VmHWM, or -1 when that field is
// missing.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// Takes a copy so it can sort it. For an even count it returns the upper middle value: with 8
// samples that is index 4, the fifth smallest.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rounds each value and joins them with spaces, so {12.4, 9.6} becomes "12 10".
std::string list(const std::vector<double>& v) {
  std::string out;
  char buf[32];
  for (double x : v) {
    std::snprintf(buf, sizeof buf, "%s%.0f", out.empty() ? "" : " ", x);
    out += buf;
  }
  return out;
}

// The headless shell that also notes, per request, when the first and last
// "chat-delta" arrived, how many there were, and whether "chat-done" came.
class TimingShell : public platform::HeadlessShell {
 public:
  // What one reqId went through. The time points stay at their default until the matching event
  // arrives.
  struct Turn {
    Clock::time_point first_delta{}, last_delta{}, done{};
    long deltas = 0;
    bool finished = false;
    bool is_error = false;
    std::string text;
  };
  // The clock is read before taking the lock, so waiting for the mutex does not shift the
  // timestamps. Only chat-delta and chat-done are parsed. A payload that is not an object, or has
  // no reqId, is filed under the empty key. Every event is passed on to HeadlessShell::emit
  // afterwards.
  void emit(std::string_view name, std::string_view payload, std::string_view window) override {
    auto now = Clock::now();
    if (name == "chat-delta" || name == "chat-done") {
      json p = json::parse(payload, nullptr, false);
      std::string req = p.is_object() ? p.value("reqId", "") : "";
      std::lock_guard lock(mu_);
      // operator[] creates the Turn on its first event.
      Turn& t = turns_[req];
      if (name == "chat-delta") {
        // The post-increment sets first_delta only when the count was still 0.
        if (t.deltas++ == 0) t.first_delta = now;
        t.last_delta = now;
      } else {
        t.done = now;
        t.finished = true;
        t.is_error = p.value("isError", false);
        t.text = p.value("fullText", "");
      }
    }
    HeadlessShell::emit(name, payload, window);
  }
  // The turn once it finished (or as far as it got within the limit).
  Turn wait(const std::string& req, std::chrono::seconds limit) {
    // Polls every millisecond and returns a copy of the turn, so the caller never holds a
    // reference into turns_.
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        auto it = turns_.find(req);
        if (it != turns_.end() && it->second.finished) return it->second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mu_);
    // After the deadline it returns whatever arrived. If nothing came, operator[] inserts and
    // returns an unfinished default Turn.
    return turns_[req];
  }

 private:
  std::mutex mu_;
  std::map<std::string, Turn> turns_;
};

// Waits up to about 20 s, in 1 ms steps, for streamed-turn threads to end, so each turn starts
// only after the previous one has fully wound down.
void wait_turn_threads() {
  for (int i = 0; i < 20000 && turns::streamed_turns_running() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Fills in role, model, status, avatarInitial and color as empty strings, and name as the id,
// wherever they are missing. Then it writes the whole array to agents.json, replacing the earlier
// list. Each element is taken by value, so the caller's json is left unchanged.
void save_agents(const test::TempHome& home, const json& agents) {
  json full = json::array();
  for (json a : agents) {
    for (const char* key : {"role", "model", "status", "avatarInitial", "color"})
      if (!a.contains(key)) a[key] = "";
    if (!a.contains("name")) a["name"] = a["id"];
    full.push_back(a);
  }
  test::write_file(home.data_dir() / "agents.json", full.dump(2));
}

// The executable sits in build/bench, so this resolves to build/test-bin, where the fake claude
// lives.
fs::path test_bin() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "test-bin"; }

// ---- 1. first "chat-delta" of a streamed SSH turn ----

void ssh_first_delta() {
  std::printf("\n== SSH streamed turn: time from chat_stream to the first chat-delta (loopback sshd, fake claude)\n");
  test::TempHome home;
  test::write_file(home.data_dir() / "config.json", R"({"sshRemoteOauthTokenPath": ""})");
  // Points the remote command at the fake claude in test-bin. The end of this function sets it
  // back.
  turns::ssh_connector_testing::set_remote_claude((test_bin() / "claude").string());
  json text_line = {{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", "первый"}}})}}}};
  json result = {{"type", "result"}, {"is_error", false}, {"session_id", "S1"}, {"result", "первый"}};
  // The scenario written into each remote config folder: one assistant text line, then a result
  // line, then exit code 0.
  json scenario = {{"steps", json::array({{{"line", text_line.dump()}}, {{"line", result.dump()}}})}, {"exit_code", 0}};

  TimingShell shell;
  json agents = json::array();
  std::vector<double> fresh, repeated;
  int req_n = 0;
  std::string failure;
  // Five rigs each get one fresh turn, and the last rig gets 8 more on top. That gives 5 fresh
  // samples and 8 repeated ones.
  const int kFresh = 5, kRepeated = 8;
  for (int i = 0; i < kFresh && failure.empty(); ++i) {
    auto rig = test::SshRig::start({.dir = home.path() / ("rig" + std::to_string(i))});
    if (!rig) {
      failure = "sshd did not start: " + rig.error();
      break;
    }
    (*rig)->use_on_path();
    fs::path cfg = home.path() / ("remote-cfg-" + std::to_string(i));
    test::write_file(cfg / "scenario.json", scenario.dump());
    std::string id = "s" + std::to_string(i);
    // agents keeps growing, so agents.json lists every rig made so far, not just the current one.
    agents.push_back({{"id", id}, {"model", "opus"},
                      {"connector", {{"kind", "ssh"}, {"configDir", cfg.string()}, {"host", (*rig)->host()},
                                     {"port", (*rig)->port()}, {"user", (*rig)->user()},
                                     {"keyPath", (*rig)->client_key().string()}}}});
    save_agents(home, agents);
    // The first turn to this machine: a new sshd, a host key not yet known.
    // Every later turn (the last machine) opens its own connection again.
    int turns_here = i + 1 == kFresh ? 1 + kRepeated : 1;
    for (int k = 0; k < turns_here; ++k) {
      // req_n counts across all rigs, so every turn has a distinct reqId in the shell's map.
      std::string req = "req-" + std::to_string(++req_n);
      auto t0 = Clock::now();
      auto r = turns::chat_stream(shell, {id, "привет", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt});
      if (!r) {
        failure = r.error();
        break;
      }
      auto t = shell.wait(req, std::chrono::seconds(20));
      wait_turn_threads();
      // A failure stops this rig's turns, and the outer condition then stops the remaining rigs.
      // Samples gathered up to that point are still printed.
      if (!t.finished || t.is_error || t.deltas == 0) {
        failure = "turn failed: " + t.text;
        break;
      }
      (k == 0 ? fresh : repeated).push_back(ms_since(t0, t.first_delta));
    }
  }
  if (!failure.empty()) std::printf("   FAILED: %s\n", failure.c_str());
  std::printf("   first turn to a new machine:  p50 %.1f ms   (runs, ms: %s)\n", median(fresh), list(fresh).c_str());
  std::printf("   repeated turns, same machine: p50 %.1f ms   (runs, ms: %s)\n", median(repeated),
              list(repeated).c_str());
  std::printf("   (every streamed SSH turn starts its own ssh process and connection; nothing is kept between turns)\n");
  // Sets the remote command back to the path it is given here once the measurements are done.
  turns::ssh_connector_testing::set_remote_claude("/opt/homebrew/bin/claude");
}

// ---- 2. peak memory of the largest upload ----

// Runs in a child process of its own so that the server's copy of the body
// and the other measurements do not count: resets the high-water mark,
// uploads the file, reports "baseline_kib peak_kib ms" or "error <text>".
[[noreturn]] void upload_child(int url_fd, int result_fd, const fs::path& file) {
  // The URL arrives in a single read of at most 255 bytes. The parent writes it in one piece and
  // then closes its end.
  char buf[256] = {};
  ssize_t n = ::read(url_fd, buf, sizeof buf - 1);
  std::string url(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string out;
  {
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM := current RSS
    // Measured just after the reset, so peak minus baseline is the growth that happens during the
    // upload.
    long baseline = status_kib("VmRSS");
    auto t0 = Clock::now();
    turns::Connector c{.kind = "http", .url = url + "/send", .token = "t"};
    // One HTTP one-shot send with the large file as its only document attachment.
    auto r = turns::run_message(turns::OneShotRequest{
        "u", c, "", "вот файл", {{"document", file.string(), "big.bin", "application/octet-stream", {}}},
        std::nullopt, std::nullopt, std::nullopt, false});
    double ms = ms_since(t0, Clock::now());
    // VmHWM now holds the highest resident size reached since the reset above.
    long peak = status_kib("VmHWM");
    out = r ? std::to_string(baseline) + " " + std::to_string(peak) + " " + std::to_string(ms)
            : "error " + r.error();
  }
  (void)!::write(result_fd, out.data(), out.size());
  ::_exit(0);
}

void upload_peak_memory() {
  std::printf("\n== HTTP upload of the largest allowed attachment: peak memory (child process, VmHWM)\n");
  test::TempHome home;
  const std::uint64_t size = turns::kMaxUploadBytes;  // larger files are refused before reading
  fs::path file = home.path() / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    // A 64 KiB chunk filled with i*131+7 truncated to char is written repeatedly. The last write
    // is cut to the remainder, so the file is exactly size bytes.
    std::string chunk(1 << 16, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t done = 0; done < size; done += chunk.size())
      out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), size - done)));
  }
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
    std::printf("   FAILED: pipe\n");
    return;
  }
  // Forked before the server's threads exist.
  pid_t pid = ::fork();
  // The child closes the pipe ends it does not use. upload_child never returns, so the child never
  // reaches the parent's code below.
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    upload_child(to_child[0], from_child[1], file);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string answer;
  {
    // The server lives only in this block. Its requests are read after the child has been reaped
    // and before the server goes out of scope.
    test::FakeBridge server;
    server.route("POST", "/upload", {.status = 200, .body = R"({"reply":"получил","session":"c1"})"});
    std::string url = server.base_url();
    (void)!::write(to_child[1], url.data(), url.size());
    ::close(to_child[1]);
    char buf[512];
    // Reads until the child's write end closes, which at the latest happens when the child exits.
    for (ssize_t n; (n = ::read(from_child[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(from_child[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto sent = server.requests("POST", "/upload");
    // The size of the body the server received shows whether the whole file went through.
    if (!sent.empty()) std::printf("   request body received by the server: %.1f MiB\n", sent[0].body.size() / 1048576.0);
  }
  if (answer.rfind("error", 0) == 0 || answer.empty()) {
    std::printf("   FAILED: %s\n", answer.empty() ? "child gave no answer" : answer.c_str());
    return;
  }
  long baseline = 0, peak = 0;
  double ms = 0;
  // Parses the child's "baseline peak ms" line; baseline and peak are in KiB.
  std::sscanf(answer.c_str(), "%ld %ld %lf", &baseline, &peak, &ms);
  double file_mib = static_cast<double>(size) / 1048576.0;
  double growth_mib = static_cast<double>(peak - baseline) / 1024.0;
  std::printf("   upload ceiling (kMaxUploadBytes): %.0f MiB; file uploaded: %.0f MiB in %.0f ms\n", file_mib, file_mib, ms);
  std::printf("   RSS before: %.1f MiB   peak (VmHWM): %.1f MiB   peak growth: %.1f MiB\n", baseline / 1024.0,
              peak / 1024.0, growth_mib);
  // For example, 12 MiB of growth for a 100 MiB file prints 0.12x.
  std::printf("   peak growth / file size: %.2fx\n", growth_mib / file_mib);
}

// ---- 3. SSE throughput of the HTTP streamed road ----

void sse_throughput() {
  std::printf("\n== HTTP streamed turn: SSE delta events -> chat-delta events (loopback agent server)\n");
  test::TempHome home;
  test::FakeBridge server;
  save_agents(home, json::array({{{"id", "h"}, {"connector", {{"kind", "http"}, {"url", server.base_url() + "/send"}}}}}));
  TimingShell shell;
  int req_n = 0;
  // Each size is a multiple of 500, so chunk is empty when the done event is appended and becomes
  // its own last step.
  for (int deltas : {1000, 5000, 20000}) {
    test::FakeReply reply;
    reply.content_type = "text/event-stream";
    std::string chunk;
    for (int i = 0; i < deltas; ++i) {
      chunk += "event: delta\ndata: {\"text\":\"слово \"}\n\n";
      if (i % 500 == 499) {
        reply.stream.push_back({std::move(chunk), std::chrono::milliseconds(0)});
        chunk.clear();
      }
    }
    chunk += "event: done\ndata: {\"reply\":\"конец\",\"session\":\"c1\"}\n\n";
    reply.stream.push_back({std::move(chunk), std::chrono::milliseconds(0)});
    // Only the current reply serves the stream route, so each turn gets the delta count meant for
    // it.
    server.clear_routes();
    server.route("POST", "/stream", reply);
    std::string req = "req-" + std::to_string(++req_n);
    auto t0 = Clock::now();
    auto r = turns::chat_stream(shell, {"h", "x", std::nullopt, std::nullopt, std::nullopt, req, std::nullopt});
    if (!r) {
      std::printf("   FAILED: %s\n", r.error().c_str());
      return;
    }
    auto t = shell.wait(req, std::chrono::seconds(60));
    wait_turn_threads();
    if (!t.finished) std::printf("   (turn of %d deltas did not finish within 60 s)\n", deltas);
    // The rate is taken over the span from the first delta to the last and is 0 when that span is
    // zero.
    double span_ms = ms_since(t.first_delta, t.last_delta);
    // An unfinished turn is timed up to now.
    double total_ms = ms_since(t0, t.finished ? t.done : Clock::now());
    std::printf("   %6d deltas: %ld chat-delta events, %8.0f events/s (first to last delta %.0f ms; whole turn %.0f ms)\n",
                deltas, t.deltas, span_ms > 0 ? t.deltas / (span_ms / 1000.0) : 0.0, span_ms, total_ms);
  }
}

}  // namespace

// The proxy variables are cleared so that no proxy taken from the environment sits between the
// benchmarks and the loopback servers.
int main() {
  for (const char* v : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy",
                        "NO_PROXY", "no_proxy"})
    ::unsetenv(v);
  // The upload child is forked first, while this process has one thread.
  upload_peak_memory();
  sse_throughput();
  ssh_first_delta();
  // Runs after all three measurements, once no more turns will be started.
  turns::shutdown_turn_events();
  return 0;
}
