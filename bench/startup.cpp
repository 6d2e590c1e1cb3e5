// Start-up of the desktop application beside a bare WebKitGTK window: time
// from launch to the main page having loaded, to its first command answered,
// to the page's whole self-check round trip, and the memory of the whole
// process tree (PSS, WebKit's processes included) once idle. Both run under
// a private Xvfb and session bus. Where the machine has no graphics
// processor the application draws its pages directly, so the bare window is
// measured that way too; the goals are held against the bare window as the
// engine draws by default. Figures and ratios are printed; nothing is
// asserted.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "bench_results.hpp"
#include "shell/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using novra::process::Child;
using novra::process::Invocation;

namespace {

const fs::path kBuild = fs::path(NOVRA_TEST_BIN_DIR).parent_path();

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// PSS in KiB of `root` and every process below it.
double tree_pss_kib(int root) {
  std::map<int, int> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    const auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent)
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
  }
  double kib = 0;
  for (int pid : tree) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Pss:", 0) == 0) kib += std::stod(line.substr(4));
  }
  return kib;
}

struct Desktop {
  std::optional<Child> xvfb, bus;
  std::string display, address;
  Desktop() {
    Invocation x{"Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"}};
    x.capture_stderr = false;
    if (auto c = Child::start(x)) {
      xvfb.emplace(std::move(*c));
      display = ":" + read_line(xvfb->stdout_fd(), 20s);
    }
    Invocation b{"dbus-daemon", {"--session", "--nofork", "--print-address=1"}};
    b.capture_stderr = false;
    if (auto c = Child::start(b)) {
      bus.emplace(std::move(*c));
      address = read_line(bus->stdout_fd(), 20s);
    }
  }
  std::vector<std::string> env(const fs::path& home) const {
    return novra::process::environment_with({{"HOME", home.string()},
                                             {"DISPLAY", display},
                                             {"DBUS_SESSION_BUS_ADDRESS", address},
                                             {"XDG_RUNTIME_DIR", (home / "run").string()},
                                             {"NO_AT_BRIDGE", "1"},
                                             {"WAYLAND_DISPLAY", std::nullopt}});
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

struct Figures {
  double loaded = 0, ready = 0, selftest = 0, pss_mib = 0;
  int runs = 0;
};

// The application's own rule: without a render node it may open, pages are
// drawn without the graphics processor.
bool gpu_available() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD") && access(e.path().c_str(), R_OK | W_OK) == 0)
      return true;
  return false;
}

std::map<std::string, Figures> results;

fs::path fresh_home() {
  char tmpl[] = "/tmp/novra-bench-XXXXXX";
  fs::path home = mkdtemp(tmpl);
  fs::create_directories(home / "run");
  return home;
}

bool trace_has(const fs::path& trace, const std::string& needle) {
  std::ifstream in(trace);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return all.find(needle) != std::string::npos;
}

void BM_Application(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path home = fresh_home();
    const fs::path trace = home / "trace.jsonl";
    Invocation s{(kBuild / "novra-raveve").string(), {}};
    auto env = desktop().env(home);
    env.push_back("NOVRA_SHELL_TRACE=" + trace.string());
    env.push_back("NOVRA_SHELL_SELFTEST=1");  // the page answers its first call at once
    s.env = env;
    s.capture_stdout = s.capture_stderr = false;
    const double t0 = now_ms();
    auto child = Child::start(s);
    if (!child) {
      state.SkipWithError("the application did not start");
      return;
    }
    double loaded = 0, ready = 0, selftest = 0;
    while (now_ms() - t0 < 60000 && !selftest) {
      if (!loaded && trace_has(trace, "\"kind\":\"loaded\",\"label\":\"main\"")) loaded = now_ms() - t0;
      // The shell writes a call's entry once it has answered it.
      if (!ready && trace_has(trace, "\"kind\":\"call\",\"label\":\"main\"")) ready = now_ms() - t0;
      if (loaded && trace_has(trace, "\"selftest-ack\"") && trace_has(trace, "\"window\":\"main\"}"))
        selftest = now_ms() - t0;
      std::this_thread::sleep_for(2ms);
    }
    state.SetIterationTime(ready / 1000.0);
    std::this_thread::sleep_for(3s);
    const double pss = tree_pss_kib(child->pid()) / 1024.0;
    child->kill();
    (void)child->wait();
    fs::remove_all(home);
    Figures& f = results["application"];
    f.loaded += loaded;
    f.ready += ready;
    f.selftest += selftest;
    f.pss_mib += pss;
    f.runs += 1;
    state.counters["loaded_ms"] = loaded;
    state.counters["pss_MiB"] = pss;
  }
}

// Arg 0: as the engine draws by default; 1: drawn directly, without the
// graphics processor.
void BM_BareWebView(benchmark::State& state) {
  const bool direct = state.range(0) == 1;
  for (auto _ : state) {
    const fs::path home = fresh_home();
    const double t0 = now_ms();
    Invocation s{(kBuild / "bench" / "bare_webview").string(), {std::to_string(t0), direct ? "direct" : "default"}};
    s.env = desktop().env(home);
    s.capture_stderr = false;
    auto child = Child::start(s);
    if (!child) {
      state.SkipWithError("bare_webview did not start (built without WebKitGTK?)");
      return;
    }
    double loaded = 0, ready = 0;
    for (int i = 0; i < 2; ++i) {
      const std::string line = read_line(child->stdout_fd(), 60s);
      if (line.rfind("loaded ", 0) == 0) loaded = std::stod(line.substr(7));
      if (line.rfind("answered ", 0) == 0) ready = std::stod(line.substr(9));
    }
    state.SetIterationTime(ready / 1000.0);
    std::this_thread::sleep_for(3s);
    const double pss = tree_pss_kib(child->pid()) / 1024.0;
    child->kill();
    (void)child->wait();
    fs::remove_all(home);
    Figures& f = results[direct ? "bare-direct" : "bare"];
    f.loaded += loaded;
    f.ready += ready;
    f.pss_mib += pss;
    f.runs += 1;
    state.counters["loaded_ms"] = loaded;
    state.counters["pss_MiB"] = pss;
  }
}

BENCHMARK(BM_Application)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebView)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const bool direct = !gpu_available();
  const Figures& a = results["application"];
  const Figures& b = results[direct ? "bare-direct" : "bare"];
  const Figures& d = results["bare"];
  if (a.runs && b.runs && d.runs) {
    auto avg = [](double sum, int n) { return sum / n; };
    std::printf("\nthe application beside a bare window drawn by default and one drawn %s, as the application "
                "draws on this machine (load average %s)\n",
                direct ? "without the graphics processor" : "by default", novra::bench::load_average().c_str());
    std::printf("%-26s %12s %14s %7s %14s %7s\n", "", "application", "bare, default", "ratio", "bare, as app", "ratio");
    const double al = avg(a.loaded, a.runs), bl = avg(b.loaded, b.runs), dl = avg(d.loaded, d.runs);
    const double ar = avg(a.ready, a.runs), br = avg(b.ready, b.runs), dr = avg(d.ready, d.runs);
    const double am = avg(a.pss_mib, a.runs), bm = avg(b.pss_mib, b.runs), dm = avg(d.pss_mib, d.runs);
    std::printf("%-26s %9.0f ms %11.0f ms %7.2f %11.0f ms %7.2f\n", "main page loaded", al, dl, al / dl, bl, al / bl);
    std::printf("%-26s %9.0f ms %11.0f ms %7.2f %11.0f ms %7.2f\n", "first command answered", ar, dr, ar / dr, br,
                ar / br);
    std::printf("%-26s %9.0f ms\n", "whole self-check", avg(a.selftest, a.runs));
    std::printf("%-26s %8.1f MiB %10.1f MiB %7.2f %10.1f MiB %7.2f\n", "idle PSS (tree)", am, dm, am / dm, bm,
                am / bm);
    // The goals hold the application against a bare WebKitGTK window as the
    // engine draws it unless told otherwise, the window the goals were set
    // against. The same figures beside a bare window drawn the way the
    // application draws on this machine are shown for reference.
    char measured[160];
    std::snprintf(measured, sizeof measured, "%.2f× (%.0f ms vs %.0f ms)", ar / dr, ar, dr);
    novra::bench::record_figure("start to first command answered vs a bare window", "≤ 1.2×", measured,
                                ar / dr <= 1.2);
    std::snprintf(measured, sizeof measured, "%.2f× (%.0f MiB vs %.0f MiB)", am / dm, am, dm);
    novra::bench::record_figure("idle memory (PSS of the process tree) vs a bare window", "≤ 1.2×", measured,
                                am / dm <= 1.2);
    if (direct) {
      std::snprintf(measured, sizeof measured, "%.2f× (%.0f ms vs %.0f ms)", ar / br, ar, br);
      novra::bench::record_figure(
          "start to first command answered vs a bare window drawn without the graphics processor", "-", measured,
          std::nullopt);
      std::snprintf(measured, sizeof measured, "%.2f× (%.0f MiB vs %.0f MiB)", am / bm, am, bm);
      novra::bench::record_figure("idle memory vs a bare window drawn without the graphics processor", "-",
                                  measured, std::nullopt);
    }
  }
  return 0;
}
