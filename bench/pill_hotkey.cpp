// The pill's hot key in the real application (GTK and WebKitGTK under a
// private Xvfb, WebKit's synthetic microphone): time from the key press on
// the X server to the pill shown and recording, over 20 presses; the pill is
// closed again between presses as its close button does. The time starts
// before xdotool is started, so it includes that program's own start.
// Goal: p95 under 150 ms. Prints the figures and adds them to the table of
// `make bench`. Everything happens under a temporary HOME; nothing is left running.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_results.hpp"
#include "desktop_chat/window_rig.hpp"
#include "support/desktop_env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kPresses = 20;
constexpr double kGoalMs = 150;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

double wall_ms() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

int main() {
  novra::test::TempHome home;
  novra::test::DesktopEnv env({.display = true});
  if (!env.ok()) {
    std::fprintf(stderr, "pill_hotkey: %s\n", env.error().c_str());
    return 1;
  }
  fs::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "agents.json") << json::array({
      {{"id", "anna"}, {"name", "Анна"}, {"role", ""}, {"model", "sonnet"}, {"status", "online"},
       {"avatarInitial", "А"}, {"color", "#6d5ef8"},
       {"connector", {{"kind", "local"}, {"configDir", (home.path() / "claude-anna").string()}}}},
  }).dump();
  const fs::path artifacts = home.path() / "pictures";
  novra::test::RealWindow w(env, home.path(), artifacts, {"NOVRA_TEST_MOCK_CAPTURE=1"});
  if (std::string why = w.start(); !why.empty()) {
    std::fprintf(stderr, "pill_hotkey: %s\n", why.c_str());
    return 1;
  }
  if (!w.wait_trace([](const json& j) { return j["kind"] == "loaded" && j["label"] == "pill"; }) ||
      !w.wait_js("document.querySelector('#addr-name')?.textContent === 'Анна'", 60s, "pill")) {
    std::fprintf(stderr, "pill_hotkey: the pill page did not load\n%s", w.diagnosis().c_str());
    return 1;
  }

  std::vector<double> times;
  bool all = true;
  for (int i = 0; i < kPresses; ++i) {
    const double pressed = wall_ms();
    w.key("ctrl+shift+space");
    auto since = w.wait_js(
        "document.querySelector('#pill')?.dataset.activity === 'recording' &&"
        " Number(document.querySelector('#pill').dataset.recordingSince) >= " + std::to_string(pressed - 1) +
            " && Number(document.querySelector('#pill').dataset.recordingSince)",
        30s, "pill");
    if (!since || !since->is_number()) {
      all = false;
      std::fprintf(stderr, "press %d: the pill did not record: %s\n", i + 1, w.last_error().c_str());
    } else {
      times.push_back(since->get<double>() - pressed);
    }
    // Closed as its close button does, then wait until it is hidden again.
    (void)w.js("document.querySelector('#cancel-btn').click(); return true;", "pill");
    (void)w.wait_js("document.querySelector('#pill')?.dataset.activity === 'idle'", 30s, "pill");
    const std::string id = w.x_window("NOVRA Pill");
    novra::test::DesktopEnv::wait_until(
        [&] { return id.empty() || w.tool("xwininfo", {"-id", id}).find("IsUnMapped") != std::string::npos; }, 10s);
  }
  const std::string load = novra::bench::load_average();
  ::kill(w.child().pid(), SIGTERM);
  (void)w.child().wait_for(60s);

  const std::string figure = "hot key to pill shown and recording (real window, Xvfb)";
  if (times.empty()) {
    novra::bench::record_figure(figure, "p95 < 150 ms", "no measurement", false);
    return 1;
  }
  const double p50 = percentile(times, 0.5), p95 = percentile(times, 0.95);
  std::printf("hot key to pill shown and recording, %zu presses: p50 %.0f ms, p95 %.0f ms, max %.0f ms   load %s\n",
              times.size(), p50, p95, *std::max_element(times.begin(), times.end()), load.c_str());
  char measured[160];
  std::snprintf(measured, sizeof measured, "p50 %.0f ms, p95 %.0f ms (load %s)", p50, p95, load.c_str());
  novra::bench::record_figure(figure, "p95 < 150 ms", measured, all && p95 < kGoalMs);
  return 0;
}
