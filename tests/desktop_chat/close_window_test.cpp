// Closing the real main window with its own close button: on a desktop
// whose tray can bring the window back it only hides; where no tray host
// shows the icon (no watcher on the session bus, or one without a host) it
// ends the program the way the tray's "Выйти" does, host mode's children
// included. The tray host may come and go while the program runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "desktop_chat/window_rig.hpp"
#include "support/desktop_env.hpp"
#include "support/host_rig.hpp"
#include "support/temp_home.hpp"

using namespace novra;
using novra::test::DesktopEnv;
using novra::test::RealWindow;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kArtifacts = fs::path(NOVRA_TEST_BIN_DIR).parent_path() / "test-artifacts" / "desktop_close";

// The `n`th report of the tray's state, counted from the start.
std::function<bool(const json&)> tray_is(bool shown, int n = 1) {
  return [shown, n, seen = 0](const json& j) mutable {
    return j["kind"] == "tray" && j["shown"] == shown && ++seen == n;
  };
}
auto closed_then(const char* then) {
  return [then](const json& j) { return j["kind"] == "close" && j["label"] == "main" && j["then"] == then; };
}

bool mapped(RealWindow& w) {
  return w.tool("xwininfo", {"-id", w.x_window("NOVRA Raveve")}).find("IsViewable") != std::string::npos;
}

}  // namespace

TEST(DesktopClose, WithoutATrayClosingTheWindowEndsTheProgramAndHostMode) {
  DesktopEnv env({.display = true});  // no tray watcher on the bus at all
  ASSERT_TRUE(env.ok()) << env.error();
  test::TempHome home;
  test::HostRig rig(home.path() / "res");
  RealWindow w(env, home.path(), kArtifacts, {"NOVRA_TEST_HOST_PASS_MS=300"});
  ASSERT_EQ(w.start(), "");
  ASSERT_TRUE(w.wait_trace(tray_is(false))) << w.diagnosis();

  // Host mode runs its bridge beside the window.
  int bridge = 0;
  ASSERT_TRUE(DesktopEnv::wait_until([&] {
    auto record = test::bridge_start_record(home.data_dir() / "host");
    bridge = record ? record->value("pid", 0) : 0;
    return test::process_running(bridge);
  })) << w.diagnosis();

  ASSERT_TRUE(w.wait_js("document.querySelector('#mac-close')?.offsetParent")) << w.diagnosis();
  ASSERT_TRUE(w.click("#mac-close")) << w.last_error();
  ASSERT_TRUE(w.wait_trace(closed_then("exit"))) << w.diagnosis();
  auto ended = w.child().wait_for(120s);
  ASSERT_TRUE(ended && ended->has_value()) << w.diagnosis();
  EXPECT_EQ((*ended)->exit_code, 0);
  EXPECT_EQ((*ended)->signal, 0);
  EXPECT_FALSE(test::process_running(bridge));
}

TEST(DesktopClose, ClosingHidesWhileATrayHostShowsTheIconAndQuitsOnceItIsGone) {
  DesktopEnv env({.display = true, .tray_watcher = true, .tray_host = false});
  ASSERT_TRUE(env.ok()) << env.error();
  test::TempHome home;
  RealWindow w(env, home.path(), kArtifacts);
  ASSERT_EQ(w.start(), "");
  // A watcher runs, but nothing shows the icon yet.
  ASSERT_TRUE(w.wait_trace(tray_is(false))) << w.diagnosis();

  // A panel starts: closing now only hides the window, and the tray brings
  // it back.
  ASSERT_TRUE(env.set_tray_host(true)) << env.error();
  ASSERT_TRUE(w.wait_trace(tray_is(true))) << w.diagnosis();
  ASSERT_TRUE(w.wait_js("document.querySelector('#mac-close')?.offsetParent")) << w.diagnosis();
  ASSERT_TRUE(w.click("#mac-close")) << w.last_error();
  ASSERT_TRUE(w.wait_trace(closed_then("hide"))) << w.diagnosis();
  EXPECT_TRUE(DesktopEnv::wait_until([&] { return !mapped(w); })) << w.diagnosis();
  auto running = w.child().wait_for(0ms);
  ASSERT_TRUE(running && !running->has_value()) << w.diagnosis();

  const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(w.child().pid()) + "-1";
  w.tool("gdbus", {"call", "--session", "--dest", service, "--object-path", "/StatusNotifierItem", "--method",
                   "org.kde.StatusNotifierItem.Activate", "1", "1"});
  ASSERT_TRUE(w.wait_trace([](const json& j) { return j["kind"] == "present" && j["label"] == "main"; }))
      << w.diagnosis();
  ASSERT_TRUE(DesktopEnv::wait_until([&] { return mapped(w); })) << w.diagnosis();

  // The panel ends: the next close ends the program.
  ASSERT_TRUE(env.set_tray_host(false)) << env.error();
  ASSERT_TRUE(w.wait_trace(tray_is(false, 2))) << w.diagnosis();
  ASSERT_TRUE(w.wait_js("document.querySelector('#mac-close')?.offsetParent")) << w.diagnosis();
  ASSERT_TRUE(w.click("#mac-close")) << w.last_error();
  ASSERT_TRUE(w.wait_trace(closed_then("exit"))) << w.diagnosis();
  auto ended = w.child().wait_for(120s);
  ASSERT_TRUE(ended && ended->has_value()) << w.diagnosis();
  EXPECT_EQ((*ended)->exit_code, 0);
}
