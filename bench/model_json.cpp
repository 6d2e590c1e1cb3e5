// Speed of the record layer on the two biggest files the application keeps:
// a 10,000-message history (about 8 MB) and a 500-agent agents.json.
//
// For each: the strict record reader and the record writer (indented, as
// stored) in MB/s, side by side with nlohmann::json parse and dump(2) of the
// same bytes in the same run (the goal: at least as fast). Then the whole
// load + append + save of the history through write_file_atomic, as every
// turn does it (goal: under 150 ms). Prints; asserts nothing.
//
// Writes into $NOVRA_BENCH_DIR when set, else into a fresh temporary folder.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/agent.hpp"
#include "model/message.hpp"
#include "shell/atomic_write.hpp"

namespace {

namespace fs = std::filesystem;
using namespace novra::model;

// Builds a message text of just over 700 bytes by walking the 18-entry word table from index (i*7)
// % 18, so neighbouring messages start on different words; i = 1 starts at "и". A newline replaces
// the space after every 23rd word. The table mixes Cyrillic, an emoji, a quoted word and a
// backslash, so both writers must escape and pass multi-byte UTF-8 through. The % 18 must match
// the table's length if words are added.
std::string sentence(int i) {
  static const char* words[] = {"Привет", "agent", "проверь", "файл", "README.md", "в", "папке",
                                "и", "скажи", "что", "там", "\"цитата\"", "строка\\путь", "😀",
                                "результат:", "42", "готово.", "Далее"};
  std::string s;
  int n = 0;
  while (s.size() < 700) {
    s += words[(i * 7 + n++) % 18];
    s += (n % 23 == 0) ? "\n" : " ";
  }
  return s;
}

// Even indexes are user messages with a mid and odd ones are agent messages with a serverTs, so
// each of those fields appears in half the records. Every tenth message (0, 10, 20, ...) carries
// one image attachment, which gives 1,000 of them in 10,000 messages.
std::vector<Message> make_history(int count) {
  std::vector<Message> h;
  h.reserve(count);
  for (int i = 0; i < count; ++i) {
    Message m;
    m.role = i % 2 ? "agent" : "user";
    m.text = sentence(i);
    m.ts = "2026-03-05 14:" + std::to_string(10 + i % 50);
    if (i % 10 == 0)
      m.attachments.push_back({"image", "/home/user/.novra-agents/files/20260305-140701-001-photo.png",
                               "photo.png", "image/png", std::nullopt});
    if (i % 2 == 0) m.mid = "c-" + std::to_string(i);
    else m.serverTs = "2026-03-05T11:08:00.123Z";
    h.push_back(std::move(m));
  }
  return h;
}

// Agents whose index divides by 3 use the ssh connector with host, port and user filled in, and
// the rest are local. Every fifth agent has two subagents. For 500 agents that gives 167 ssh
// connectors and 100 agents with subagents.
std::vector<Agent> make_agents(int count) {
  std::vector<Agent> v;
  for (int i = 0; i < count; ++i) {
    Agent a;
    a.id = "agent-" + std::to_string(i);
    a.name = "Агент №" + std::to_string(i);
    a.role = "Помощник по задачам";
    a.model = "sonnet";
    a.status = "online";
    a.avatarInitial = "А";
    a.color = "#7c3aed";
    a.connector.kind = i % 3 ? "local" : "ssh";
    if (i % 3 == 0) {
      a.connector.host = "host" + std::to_string(i) + ".local";
      a.connector.port = 22;
      a.connector.user = "user";
    }
    a.unread = static_cast<std::uint32_t>(i);
    a.settings = {{"office", true}, {"voice", i % 2 == 0}};
    if (i % 5 == 0) a.subagents = {{"s1", "Поиск", "ищет в сети"}, {"s2", "Код", "пишет код"}};
    v.push_back(std::move(a));
  }
  return v;
}

// The text is built once, on the first call, as a function-local static. Main's printf makes that
// first call, so generating and serializing never happens inside a timed loop, and every benchmark
// reads the same bytes.
const std::string& history_text() {
  static const std::string t = serialize_message_list_pretty(make_history(10000));
  return t;
}
const std::string& agents_text() {
  static const std::string t = serialize_agent_list_pretty(make_agents(500));
  return t;
}

// Setting bytes processed to iterations times the text size makes the library print MB/s that
// compare directly with the nlohmann parse of the same text.
void BM_History_ReadStrict(benchmark::State& st) {
  const std::string& t = history_text();
  for (auto _ : st) {
    auto r = read_message_list(t);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}
void BM_History_ParseNlohmann(benchmark::State& st) {
  const std::string& t = history_text();
  for (auto _ : st) {
    auto j = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}
// The list is read once before the loop, so only serializing is timed. Throughput is counted
// against the stored text's size, the same figure the nlohmann dump uses.
void BM_History_WriteStrict(benchmark::State& st) {
  auto h = read_message_list(history_text()).value();
  for (auto _ : st) {
    std::string s = serialize_message_list_pretty(h);
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * history_text().size()));
}
void BM_History_DumpNlohmann(benchmark::State& st) {
  auto j = nlohmann::json::parse(history_text());
  for (auto _ : st) {
    std::string s = j.dump(2);
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * history_text().size()));
}

void BM_Agents_ReadStrict(benchmark::State& st) {
  const std::string& t = agents_text();
  for (auto _ : st) {
    auto r = read_agent_list(t);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}
void BM_Agents_ParseNlohmann(benchmark::State& st) {
  const std::string& t = agents_text();
  for (auto _ : st) {
    auto j = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}
void BM_Agents_WriteStrict(benchmark::State& st) {
  auto v = read_agent_list(agents_text()).value();
  for (auto _ : st) {
    std::string s = serialize_agent_list_pretty(v);
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * agents_text().size()));
}
void BM_Agents_DumpNlohmann(benchmark::State& st) {
  auto j = nlohmann::json::parse(agents_text());
  for (auto _ : st) {
    std::string s = j.dump(2);
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * agents_text().size()));
}

// The folder is chosen once per run. A non-empty NOVRA_BENCH_DIR is used as it is; otherwise the
// folder sits under the system temporary directory and is named with this process id, so two runs
// at once do not share files.
fs::path bench_dir() {
  static fs::path dir = [] {
    const char* env = std::getenv("NOVRA_BENCH_DIR");
    fs::path d = env && *env ? fs::path(env)
                             : fs::temp_directory_path() / ("novra-bench-model-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// What a turn does with the history: read the file, parse, append the new
// message, write the indented text back through the crash-safe writer.
void BM_History_LoadAppendSave(benchmark::State& st) {
  fs::path file = bench_dir() / "history.json";
  { std::ofstream(file, std::ios::binary) << history_text(); }
  Message extra;
  extra.role = "user";
  extra.text = sentence(3);
  extra.ts = "2026-03-05 15:00";
  for (auto _ : st) {
    // Each round times the whole turn: reading the file into a string, the strict read, appending
    // a copy of the extra message, and the crash-safe write of the re-indented text.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    auto list = read_message_list(buf.str()).value();
    list.push_back(extra);
    auto ok = novra::write_file_atomic(file, serialize_message_list_pretty(list));
    // A failed write marks the run as errored with the writer's message, instead of reporting a
    // time for a save that did not happen.
    if (!ok) st.SkipWithError(ok.error().c_str());
    st.PauseTiming();  // put the original back so every round saves the same size
    { std::ofstream(file, std::ios::binary) << history_text(); }
    st.ResumeTiming();
  }
  st.SetLabel(std::to_string(history_text().size() / 1024) + " KiB history");
}

// The history benchmarks report in milliseconds and the agents ones in microseconds, to suit the
// sizes of the two texts.
BENCHMARK(BM_History_ReadStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_History_ParseNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_History_WriteStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_History_DumpNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Agents_ReadStrict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Agents_ParseNlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Agents_WriteStrict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Agents_DumpNlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_History_LoadAppendSave)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Printing the sizes also builds both static texts here, before any benchmark runs.
  std::printf("history: %zu bytes, agents.json: %zu bytes\n", history_text().size(), agents_text().size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Only the temporary folder is removed; a folder given through NOVRA_BENCH_DIR is kept. The
  // error_code overload keeps a failed removal from throwing at exit.
  if (!std::getenv("NOVRA_BENCH_DIR")) fs::remove_all(bench_dir(), ec);
  return 0;
}
