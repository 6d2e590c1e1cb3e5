// Chat histories and the agent list as a window feels them, each held
// against its goal (and written to the table `make bench` ends with):
//   get_history of a 10,000-message chat (8.7 MB), dispatcher   <= 30 ms
//   get_history of a 100,000-message chat (87 MB)               <= 400 ms,
//                                                 peak memory <= 3x the file
//   a turn's history work (question and reply stored), 10k/100k <= 60/800 ms
//   list_agents with 500 agents, dispatcher                     <= 5 ms
//   per-delta core cost of a streamed reply of 50,000 pieces    <= 10 us, flat
// "First open" is the first call for a chat that no code of this process
// has read yet (as after start); a first open of the big chat runs in a
// fresh process of its own, so its peak memory is its own. Every figure is a
// median of several runs unless it says otherwise. Runs in a temporary HOME
// (the system's temporary folder, or NOVRA_BENCH_DIR for a real disk).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/registry.hpp"
#include "bench_fixtures.hpp"
#include "bench_results.hpp"
#include "commands/dispatcher.hpp"
#include "platform/headless/headless_shell.hpp"
#include "turns/history.hpp"
#include "turns/record_json.hpp"
#include "turns/runner.hpp"
#include "turns/turn_events.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace novra;
using bench::figure_text;
using bench::record_figure;

namespace {

fs::path g_home;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

fs::path data_dir() { return g_home / ".novra-agents"; }
fs::path history_file(const std::string& key) { return data_dir() / "history" / (turns::safe_file_stem(key) + ".json"); }

// A chat as people have it: short questions, longer answers with line
// breaks and quotes, now and then a file, ids and bridge times on some.
// About 870 bytes a message in the stored file.
turns::Message sample_message(int i) {
  static const char* const kWords[] = {"сервер",  "отчёт",   "задача", "проверь", "пожалуйста", "готово",
                                       "ошибка",  "в",       "и",      "на",      "config.json", "deploy",
                                       "таблица", "клиента", "срок",   "неделю",  "«важно»",    "v2.3"};
  turns::Message m;
  m.role = i % 2 ? "agent" : "user";
  std::size_t target = i % 2 ? 1100 : 360;
  unsigned state = static_cast<unsigned>(i) * 2654435761u + 12345u;
  while (m.text.size() < target) {
    state = state * 1103515245u + 12345u;
    m.text += kWords[(state >> 16) % (sizeof kWords / sizeof *kWords)];
    unsigned r = (state >> 8) % 23;
    m.text += r == 0 ? "\n" : r == 1 ? ", \"" : " ";
  }
  char ts[32];
  std::snprintf(ts, sizeof ts, "2026-%02d-%02d %02d:%02d", 1 + i / 40000 % 12, 1 + i / 1440 % 28, i / 60 % 24,
                i % 60);
  m.ts = ts;
  if (i % 25 == 0)
    m.attachments.push_back({"image", "/home/u/.novra-agents/files/photo-" + std::to_string(i) + ".png",
                             "photo-" + std::to_string(i) + ".png", "image/png", std::nullopt});
  if (i % 2 == 0) m.mid = "m-" + std::to_string(i);
  if (i % 3 == 0) m.serverTs = "2026-01-02T03:04:05.678Z";
  return m;
}

// Writes the history file directly, as an earlier run would have left it,
// and lets it age past the file system's time stamp granularity.
std::uintmax_t write_fixture(const std::string& key, int messages) {
  std::vector<turns::Message> list;
  list.reserve(static_cast<std::size_t>(messages));
  for (int i = 0; i < messages; ++i) list.push_back(sample_message(i));
  std::string text = turns::write_messages_file(list);
  list.clear();
  list.shrink_to_fit();
  fs::create_directories(history_file(key).parent_path());
  std::ofstream(history_file(key), std::ios::binary) << text;
  return text.size();
}

void copy_fixture(const std::string& from, const std::string& to) {
  fs::copy_file(history_file(from), history_file(to), fs::copy_options::overwrite_existing);
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

struct Timed {
  double ms = 0;
  commands::Answer answer;
};

Timed call(commands::Dispatcher& d, const char* name, json args) {
  std::binary_semaphore done(0);
  Timed t;
  commands::Call c;
  c.name = name;
  c.args = std::move(args);
  c.respond = [&](commands::Answer a) {
    t.answer = std::move(a);
    done.release();
  };
  double start = now_ms();
  d.call(std::move(c));
  done.acquire();
  t.ms = now_ms() - start;
  return t;
}

std::string mb(std::uintmax_t bytes) { return figure_text(static_cast<double>(bytes) / 1e6, "MB"); }

// ---- memory of this process ----

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// Makes the peak resident size start again from the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ---- get_history ----

void BM_GetHistory10k(benchmark::State& state) {
  for (auto _ : state) {
    std::uintmax_t size = write_fixture("h10k", 10000);
    std::vector<double> first, again;
    for (int i = 0; i < 5; ++i) copy_fixture("h10k", "h10k-" + std::to_string(i));
    settle();
    platform::HeadlessShell shell;
    commands::Dispatcher d(shell);
    for (int i = 0; i < 5; ++i) {
      auto t = call(d, "get_history", {{"agentId", "h10k-" + std::to_string(i)}});
      if (!t.answer.ok) state.SkipWithError(t.answer.text.c_str());
      first.push_back(t.ms);
    }
    for (int i = 0; i < 15; ++i) again.push_back(call(d, "get_history", {{"agentId", "h10k-0"}}).ms);
    state.counters["first_ms"] = median(first);
    state.counters["again_ms"] = median(again);
    record_figure("get_history 10k msgs (" + mb(size) + "), first open", "<= 30 ms",
                  figure_text(median(first), "ms"), median(first) <= 30);
    record_figure("get_history 10k msgs, open again", "<= 30 ms", figure_text(median(again), "ms"),
                  median(again) <= 30);
  }
}
BENCHMARK(BM_GetHistory10k)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first open of the big chat in a fresh process: its time and how far
// the process's resident memory rose above what it held before the call.
int first_open_child(const std::string& agent_id) {
  platform::HeadlessShell shell;
  commands::Dispatcher d(shell);
  (void)call(d, "get_history", {{"agentId", "none"}});  // threads and folders in place
  long before = status_kib("VmRSS:");
  reset_peak();
  auto t = call(d, "get_history", {{"agentId", agent_id}});
  long peak = status_kib("VmHWM:");
  std::printf("%d %.3f %ld %zu\n", t.answer.ok ? 1 : 0, t.ms, peak - before, t.answer.text.size());
  return 0;
}

struct ChildFigures {
  bool ok = false;
  double ms = 0;
  double peak_kib = 0;
};

ChildFigures run_first_open_child(const std::string& agent_id) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/proc/self/exe", "bench_history", "--first-open-child", agent_id.c_str(), g_home.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildFigures f;
  int ok = 0;
  std::size_t answer = 0;
  if (std::sscanf(text.c_str(), "%d %lf %lf %zu", &ok, &f.ms, &f.peak_kib, &answer) == 4) f.ok = ok == 1;
  return f;
}

void BM_GetHistory100k(benchmark::State& state) {
  for (auto _ : state) {
    std::uintmax_t size = write_fixture("h100k", 100000);
    settle();
    std::vector<double> first, peaks;
    for (int i = 0; i < 3; ++i) {
      ChildFigures f = run_first_open_child("h100k");
      if (!f.ok) state.SkipWithError("the first open failed");
      first.push_back(f.ms);
      peaks.push_back(f.peak_kib * 1024.0 / static_cast<double>(size));
    }
    platform::HeadlessShell shell;
    commands::Dispatcher d(shell);
    std::vector<double> again;
    (void)call(d, "get_history", {{"agentId", "h100k"}});
    for (int i = 0; i < 5; ++i) again.push_back(call(d, "get_history", {{"agentId", "h100k"}}).ms);
    state.counters["first_ms"] = median(first);
    state.counters["again_ms"] = median(again);
    state.counters["peak_x_file"] = median(peaks);
    record_figure("get_history 100k msgs (" + mb(size) + "), first open", "<= 400 ms",
                  figure_text(median(first), "ms"), median(first) <= 400);
    record_figure("get_history 100k msgs, open again", "<= 400 ms", figure_text(median(again), "ms"),
                  median(again) <= 400);
    record_figure("get_history 100k msgs, first open: peak memory", "<= 3.0x file",
                  figure_text(median(peaks), "x file", 2), median(peaks) <= 3.0);
  }
}
BENCHMARK(BM_GetHistory100k)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- a turn's history work ----

void write_agents(const std::vector<model::Agent>& list) {
  std::lock_guard lock(agents::agents_lock());
  (void)agents::save_agents(list);
}

model::Agent mock_agent(const std::string& id) {
  model::Agent a;
  a.id = id;
  a.name = "Демо";
  a.avatarInitial = "Д";
  a.connector.kind = "mock";
  return a;
}

// The bare minimum of a durable replace of the same bytes (write, fsync,
// rename, fsync of the folder) over a file of that size, as a save replaces
// the history: what any crash-safe save has to pay.
double bare_replace_ms(const fs::path& like) {
  std::ifstream in(like, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  fs::path target = like.parent_path() / "bare-reference.json";
  if (!fs::exists(target)) std::ofstream(target, std::ios::binary) << bytes;
  fs::path temp = target;
  temp += ".tmp";
  double start = now_ms();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) (void)::fsync(dir), ::close(dir);
  double took = now_ms() - start;
  return ok ? took : 0;
}

// chat_stream to the demo agent until its "chat-done": the question stored
// before the call answers, the reply stored by the turn.
void BM_TurnHistoryWork(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const double goal = n >= 100000 ? 800 : 60;
  const std::string id = "turn" + std::to_string(n);
  for (auto _ : state) {
    write_agents({mock_agent(id)});
    std::uintmax_t size = write_fixture(id, n);
    settle();
    platform::HeadlessShell shell;
    commands::Dispatcher d(shell);
    (void)call(d, "get_history", {{"agentId", id}});  // the chat is open
    std::vector<double> took, bare;
    const int turns_n = n >= 100000 ? 3 : 7;
    for (int i = 0; i < turns_n; ++i) {
      std::uint64_t seq = shell.events().empty() ? 0 : shell.events().back().seq;
      double start = now_ms();
      auto answer = call(d, "chat_stream",
                         {{"agentId", id}, {"text", "вопрос " + std::to_string(i)},
                          {"clientMsgId", "bench-" + std::to_string(n) + "-" + std::to_string(i)}});
      if (!answer.answer.ok) state.SkipWithError(answer.answer.text.c_str());
      // "chat-done" is sent again a while later; only this turn's counts.
      std::string req_id = json::parse(answer.answer.text).get<std::string>();
      for (;;) {
        auto done = shell.wait_for("chat-done", std::chrono::seconds(120), seq);
        if (!done) {
          state.SkipWithError("no chat-done");
          break;
        }
        seq = done->seq;
        if (done->payload_value().value("reqId", "") == req_id) break;
      }
      took.push_back(now_ms() - start);
      bare.push_back(2 * bare_replace_ms(history_file(id)));
    }
    state.counters["turn_ms"] = median(took);
    state.counters["bare_ms"] = median(bare);
    char measured[128];
    std::snprintf(measured, sizeof measured, "%.1f ms (%.2fx two bare replaces, %.1f ms)", median(took),
                  median(took) / std::max(median(bare), 0.001), median(bare));
    if (n < 1000) {
      // What a turn costs besides its history: the figures above less this
      // are the history work.
      record_figure("a turn with a 10-message history", "-", measured, std::nullopt);
      continue;
    }
    char label[64];
    std::snprintf(label, sizeof label, "a turn's history work, %dk msgs (%s)", n / 1000, mb(size).c_str());
    char goal_text[32];
    std::snprintf(goal_text, sizeof goal_text, "<= %.0f ms", goal);
    record_figure(label, goal_text, measured, median(took) <= goal);
  }
}
BENCHMARK(BM_TurnHistoryWork)->Arg(10000)->Arg(100000)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- list_agents ----

void BM_ListAgents500(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<model::Agent> list;
    for (int i = 0; i < 500; ++i) list.push_back(bench::sample_agent(i));
    write_agents(list);
    platform::HeadlessShell shell;
    commands::Dispatcher d(shell);
    std::vector<double> again, changed;
    for (int i = 0; i < 200; ++i) {
      auto t = call(d, "list_agents", json::object());
      if (!t.answer.ok) state.SkipWithError(t.answer.text.c_str());
      again.push_back(t.ms);
    }
    // agents.json replaced by another program: read anew.
    fs::path file = data_dir() / "agents.json";
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (int i = 0; i < 5; ++i) {
      fs::path temp = data_dir() / "agents.json.other";
      std::ofstream(temp, std::ios::binary) << bytes;
      fs::rename(temp, file);
      settle();
      changed.push_back(call(d, "list_agents", json::object()).ms);
    }
    state.counters["again_ms"] = median(again);
    state.counters["changed_ms"] = median(changed);
    record_figure("list_agents 500 agents", "<= 5 ms", figure_text(median(again), "ms", 2), median(again) <= 5);
    record_figure("list_agents 500 agents, file changed outside", "<= 5 ms", figure_text(median(changed), "ms", 2),
                  median(changed) <= 5);
  }
}
BENCHMARK(BM_ListAgents500)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- a long streamed reply ----

double thread_cpu_us() {
  rusage r{};
  ::getrusage(RUSAGE_THREAD, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

// Counts pieces and notes the CPU time of the thread that reads the stream
// (events go out on it) every `kSlice` pieces.
class SliceShell : public platform::Shell {
 public:
  static constexpr int kSlice = 5000;
  void emit(std::string_view name, std::string_view, std::string_view) override {
    if (name == "chat-delta") {
      if (++deltas % kSlice == 1) marks.push_back(thread_cpu_us());
    } else if (name == "chat-done") {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }
  }
  bool wait_done(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done; });
  }
  int deltas = 0;
  std::vector<double> marks;  // thread CPU µs at pieces 1, 5001, 10001, ...
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void BM_StreamedReplyPerDelta(benchmark::State& state) {
  const int pieces = 50000;
  for (auto _ : state) {
    fs::path cfg = g_home / "cfg-stream";
    fs::create_directories(cfg);
    json scenario = {{"steps", json::array({{{"stamped_lines", pieces}, {"interval_us", 0}}})}};
    std::ofstream(cfg / "scenario.json") << scenario.dump();
    model::Agent a = mock_agent("stream");
    a.connector = model::Connector{.kind = "local", .configDir = cfg.string()};
    write_agents({a});
    SliceShell shell;
    auto r = turns::chat_stream(shell, {"stream", "x"});
    if (!r) state.SkipWithError(r.error().c_str());
    if (!shell.wait_done(std::chrono::seconds(300))) state.SkipWithError("no chat-done");
    while (turns::streamed_turns_running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (shell.deltas != pieces || shell.marks.size() < 3) {
      state.SkipWithError("pieces were lost");
      continue;
    }
    // Whole slices only: from the first piece to the first of the last slice.
    const auto& m = shell.marks;
    std::size_t slices = m.size() - 1;
    double per_delta = (m.back() - m.front()) / (slices * SliceShell::kSlice);
    double first = (m[1] - m[0]) / SliceShell::kSlice;
    double last = (m[slices] - m[slices - 1]) / SliceShell::kSlice;
    state.counters["per_delta_us"] = per_delta;
    state.counters["first_slice_us"] = first;
    state.counters["last_slice_us"] = last;
    record_figure("streamed reply, 50,000 pieces: core cost per piece", "<= 10 us", figure_text(per_delta, "us", 2),
                  per_delta <= 10);
    char measured[96];
    std::snprintf(measured, sizeof measured, "%.2fx (%.2f us -> %.2f us)", last / first, first, last);
    record_figure("streamed reply: last 5,000 pieces vs first 5,000", "<= 1.5x (flat)", measured,
                  last / first <= 1.5);
  }
}
BENCHMARK(BM_StreamedReplyPerDelta)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--first-open-child") {
    g_home = argv[3];
    ::setenv("HOME", argv[3], 1);
    ::unsetenv("USERPROFILE");
    return first_open_child(argv[2]);
  }
  return bench::run_turn_benchmarks(argc, argv, "novra-bench-history", g_home);
}
