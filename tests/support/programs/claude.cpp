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
//     ],
//     "exit_code": 0,          exit status once the steps are done
//     "stay": false            instead of exiting, wait until a signal ends it
//   }
// Without a scenario file it behaves like an interactive session: it stays
// until a signal (SIGTERM, SIGHUP from a closing tmux pane, SIGKILL) ends it.
#include <unistd.h>

#include <cerrno>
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

  for (const auto& step : scenario.value("steps", nlohmann::json::array())) {
    if (step.contains("out")) write_all(1, step["out"].get<std::string>());
    if (step.contains("line")) write_all(1, step["line"].get<std::string>() + "\n");
    if (step.contains("err")) write_all(2, step["err"].get<std::string>());
    if (step.contains("sleep_ms"))
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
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
