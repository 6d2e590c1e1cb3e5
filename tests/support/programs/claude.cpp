// A stand-in for the `claude` command-line assistant, built as
// build/test-bin/claude so that process lookups (pgrep -x claude, ps) find a
// process of that name.
//
// Every start appends one JSON line to the record file
//   $FAKE_CLAUDE_RECORD, else $CLAUDE_CONFIG_DIR/fake-claude-calls.jsonl
// holding {"pid", "argv", "cwd", "env", "stdin"} (stdin only when it was not
// a terminal and the scenario asks to read it), so tests can check the exact
// command line and environment they caused.
//
// What it does next comes from a scenario file,
//   $FAKE_CLAUDE_SCENARIO, else $CLAUDE_CONFIG_DIR/scenario.json:
//   {
//     "read_stdin": false,     read standard input to its end first (recorded)
//     "steps": [               in order:
//       {"out": "text"},       write to standard output (no line break added)
//       {"line": "text"},      write the text and a line break, flushed
//       {"err": "text"},       write to standard error
//       {"sleep_ms": 100},     pause
//       {"touch": "path"}      create/update a file (relative to the config folder)
//       {"wait_file": "path",  wait until that file exists (relative to the
//        "limit_ms": 60000}    config folder), then go on; exit 4 at the limit
//       {"bytes_hex": "ff0a"}  write raw bytes (for output that is not UTF-8)
//       {"flood_bytes": N}     write N bytes of 'x' in lines of 1000
//       {"forever": true}      write lines until the pipe closes or a signal comes
//       {"stamped_lines": N,   N assistant text lines whose text is the
//        "interval_us": U,     CLOCK_MONOTONIC time in ns at writing, U µs apart;
//        "clock": "realtime",  or the wall-clock time (for a browser to compare),
//        "suffix": "text",     followed by a blank and this text,
//        "break_every": K}     and by an empty line after every K-th line
//       {"grandchild_ms": N,   start a child that holds stdout and stderr open
//        "detach": false}      for N ms (detach: in a session of its own)
//     ],
//     "exit_code": 0,          exit status once the steps are done
//     "stay": false            instead of exiting, wait until a signal ends it
//     "stream-json": {...},    a scenario (steps, exit_code, stay) used instead
//     "json": {...}            when --output-format names that format
//     "lost_sessions": ["id"], --resume with one of these ids: the session is
//     "lost_mode": "stderr"    unknown; "stderr" (the default) prints "No
//                              conversation found with session ID: <id>" on
//                              stderr and exits 1; "result" prints an error
//                              result line (JSON, exit 1)
//   }
// Without a scenario file it behaves like an interactive session: it stays
// until a signal (SIGTERM, SIGHUP from a closing tmux pane, SIGKILL) ends it.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string config_dir_file(const char* name) {
  const char* cfg = std::getenv("CLAUDE_CONFIG_DIR");
  if (!cfg || !*cfg) return {};
  return (std::filesystem::path(cfg) / name).string();
}

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json scenario = nlohmann::json::object();
  std::string scenario_path = env_or("FAKE_CLAUDE_SCENARIO", config_dir_file("scenario.json"));
  if (!scenario_path.empty()) {
    std::ifstream in(scenario_path);
    if (in) scenario = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (scenario.is_discarded()) {
      std::fprintf(stderr, "fake claude: unreadable scenario %s\n", scenario_path.c_str());
      return 70;
    }
  }

  nlohmann::json record;
  record["pid"] = ::getpid();
  record["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  std::error_code ec;
  record["cwd"] = std::filesystem::current_path(ec).string();
  record["env"] = nlohmann::json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    record["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  if (scenario.value("read_stdin", false)) {
    std::ostringstream all;
    all << std::cin.rdbuf();
    record["stdin"] = all.str();
  }
  std::string record_path = env_or("FAKE_CLAUDE_RECORD", config_dir_file("fake-claude-calls.jsonl"));
  if (!record_path.empty()) {
    std::ofstream out(record_path, std::ios::app);
    out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }

  if (scenario.empty()) {
    for (;;) ::pause();
  }

  std::string format, resume;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--") break;  // the prompt follows; nothing after it is an option
    if (std::string(argv[i]) == "--output-format") format = argv[i + 1];
    if (std::string(argv[i]) == "--resume") resume = argv[i + 1];
  }
  if (!resume.empty()) {
    for (const auto& id : scenario.value("lost_sessions", nlohmann::json::array())) {
      if (!id.is_string() || id.get<std::string>() != resume) continue;
      std::string text = "No conversation found with session ID: " + resume;
      if (scenario.value("lost_mode", std::string("stderr")) == "result") {
        nlohmann::json r = {{"type", "result"}, {"is_error", true}, {"result", text}};
        write_all(1, r.dump() + "\n");
      } else {
        write_all(2, text + "\n");
      }
      return 1;
    }
  }
  if (!format.empty() && scenario.contains(format) && scenario[format].is_object()) {
    nlohmann::json chosen = scenario[format];
    scenario = chosen;
  }
  ::signal(SIGPIPE, SIG_DFL);

  for (const auto& step : scenario.value("steps", nlohmann::json::array())) {
    if (step.contains("bytes_hex")) {
      std::string hex = step["bytes_hex"].get<std::string>(), bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      write_all(1, bytes);
    }
    if (step.contains("flood_bytes")) {
      long long left = step["flood_bytes"].get<long long>();
      std::string line(999, 'x');
      line.push_back('\n');
      while (left > 0) {
        write_all(1, line.substr(0, static_cast<size_t>(std::min<long long>(left, 1000))));
        left -= 1000;
      }
    }
    if (step.contains("stamped_lines")) {
      int n = step["stamped_lines"].get<int>();
      int interval = step.value("interval_us", 4000);
      clockid_t clock = step.value("clock", std::string()) == "realtime" ? CLOCK_REALTIME : CLOCK_MONOTONIC;
      std::string suffix = step.value("suffix", std::string());
      int break_every = step.value("break_every", 0);
      // Paced against the start, so slow writes do not stretch the run.
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long long>(interval) * i));
        timespec ts{};
        ::clock_gettime(clock, &ts);
        long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
        std::string piece = std::to_string(ns) + " ";
        if (!suffix.empty()) piece += suffix + " ";
        if (break_every > 0 && (i + 1) % break_every == 0) piece += "\n\n";
        nlohmann::json line = {{"type", "assistant"},
                               {"message", {{"content", {{{"type", "text"}, {"text", piece}}}}}}};
        write_all(1, line.dump() + "\n");
      }
    }
    if (step.value("forever", false)) {
      std::string line = "{\"type\":\"system\",\"subtype\":\"noise\"}\n";
      for (;;) write_all(1, line);
    }
    if (step.contains("grandchild_ms")) {
      int ms = step["grandchild_ms"].get<int>();
      bool detach = step.value("detach", false);
      pid_t pid = ::fork();
      if (pid == 0) {
        if (detach) ::setsid();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::_exit(0);
      }
    }
    if (step.contains("out")) write_all(1, step["out"].get<std::string>());
    if (step.contains("line")) write_all(1, step["line"].get<std::string>() + "\n");
    if (step.contains("err")) write_all(2, step["err"].get<std::string>());
    if (step.contains("sleep_ms"))
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    if (step.contains("wait_file")) {
      std::filesystem::path p = step["wait_file"].get<std::string>();
      if (p.is_relative()) p = std::filesystem::path(env_or("CLAUDE_CONFIG_DIR", ".")) / p;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.value("limit_ms", 60000));
      while (!std::filesystem::exists(p)) {
        if (std::chrono::steady_clock::now() > until) return 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (step.contains("touch")) {
      std::filesystem::path p = step["touch"].get<std::string>();
      if (p.is_relative()) p = std::filesystem::path(env_or("CLAUDE_CONFIG_DIR", ".")) / p;
      std::ofstream(p, std::ios::app).flush();
    }
  }
  if (scenario.value("stay", false)) {
    for (;;) ::pause();
  }
  return scenario.value("exit_code", 0);
}
