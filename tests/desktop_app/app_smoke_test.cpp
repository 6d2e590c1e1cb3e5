// The real application under Xvfb (no window manager) with a private session
// bus: the pages load from memory under their policy, a command answers and
// an event arrives, the windows keep their sizes and flags, the hot key
// brings up the pill, the tray registers and its menu works, a notification
// reaches the server, a second launch only brings the window forward.
// Screenshots of both windows are kept under build/test-artifacts/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/desktop_env.hpp"
#include "support/temp_home.hpp"

using namespace novra;
using novra::test::DesktopEnv;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kBuild = fs::path(NOVRA_TEST_BIN_DIR).parent_path();

std::vector<json> read_trace(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

struct App {
  DesktopEnv& env;
  fs::path home;
  fs::path trace;
  std::optional<process::Child> child;

  App(DesktopEnv& e, const fs::path& h) : env(e), home(h), trace(h / "trace.jsonl") {}

  process::Invocation plan() const {
    // The program's own errors go to a file beside the trace (exec keeps the
    // process id, which the tray's service name carries).
    process::Invocation s{"/bin/sh", {"-c", "exec \"$0\" 2>>\"$1\"", (kBuild / "novra-raveve").string(),
                                      (home / "stderr.log").string()}};
    auto environment = env.child_env(home.string());
    environment.push_back("NOVRA_SHELL_TRACE=" + trace.string());
    environment.push_back("NOVRA_SHELL_SNAPSHOT_DIR=" + (kBuild / "test-artifacts").string());
    environment.push_back("NOVRA_SHELL_SELFTEST=1");
    // The first start's welcome dialog would lie over what the test clicks.
    environment.push_back("NOVRA_TEST_SEEN_FIRST_RUN=1");
    s.env = environment;
    s.capture_stdout = false;
    s.capture_stderr = false;
    return s;
  }
  void start() {
    fs::create_directories(home / "run");
    fs::create_directories(kBuild / "test-artifacts");
    auto c = process::Child::start(plan());
    ASSERT_TRUE(c.has_value());
    child.emplace(std::move(*c));
  }
  // How the program ended, once a wait saw it end.
  std::optional<process::Exit> ended;

  // The first trace entry that `match` accepts, waiting for it; the wait
  // ends early when the program has ended.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match,
                               std::chrono::milliseconds limit = 60s) {
    std::optional<json> found;
    DesktopEnv::wait_until(
        [&] {
          for (const json& j : read_trace(trace))
            if (match(j)) {
              found = j;
              return true;
            }
          if (child && !ended) {
            auto r = child->wait_for(0ms);
            if (r && *r) ended = **r;
          }
          return ended.has_value();
        },
        limit);
    return found;
  }
  std::string how_it_ended() const {
    if (!ended) return "still running";
    return "ended with code " + std::to_string(ended->exit_code) + " (signal " + std::to_string(ended->signal) + ")";
  }
  std::string tool(const std::string& program, std::vector<std::string> args) {
    process::Invocation s{program, std::move(args)};
    s.env = env.child_env(home.string());
    auto r = process::run(s, 60s);
    return r ? r->out : std::string();
  }
};

std::string window_id(App& app, const std::string& name) {
  std::string ids = app.tool("xdotool", {"search", "--name", "^" + name + "$"});
  return ids.substr(0, ids.find('\n'));
}

}  // namespace

class DesktopApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new DesktopEnv({.display = true, .notifications = true, .tray_watcher = true});
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(env_->ok()) << env_->error(); }
  static DesktopEnv* env_;
  test::TempHome home_;
};
DesktopEnv* DesktopApp::env_ = nullptr;

TEST_F(DesktopApp, PagesLoadFromMemoryCommandsAnswerEventsArriveAndWindowsKeepTheirShape) {
  App app(*env_, home_.path());
  // One demo agent, so the main window's sidebar has a row to ask about.
  fs::create_directories(home_.path() / ".novra-agents");
  std::ofstream(home_.path() / ".novra-agents" / "agents.json")
      << R"([{"id":"demo","name":"Демо","role":"","model":"haiku","status":"online","avatarInitial":"Д",)"
         R"("color":"#6d5ef8","connector":{"kind":"mock"}}])";
  app.start();

  // Opened with "?novra-selftest", each page checks itself (the policy
  // refuses eval, the hashed inline script ran, a command answered) and
  // sends the report to itself as an event; the page acknowledges the event
  // it received.
  for (const char* label : {"main", "pill"}) {
    SCOPED_TRACE(label);
    auto ack = app.wait_for([&](const json& j) {
      return j["kind"] == "emit" && j["event"] == "selftest-ack" && j["payload"]["window"] == label;
    });
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ((*ack)["payload"]["cspEnforced"], true);
    EXPECT_NE((*ack)["payload"]["inlineScriptRan"], false);
    EXPECT_EQ((*ack)["payload"]["transport"], "desktop");
    EXPECT_EQ((*ack)["payload"]["version"], "0.5.90");
  }
  auto page = app.wait_for([](const json& j) { return j["kind"] == "serve" && j["path"] == "/index.html"; });
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["kind"] == "loaded" && j["uri"] == "novra-app://localhost/index.html?novra-selftest"; }));
  ASSERT_TRUE(page.has_value());
  EXPECT_NE((*page)["csp"].get<std::string>().find("script-src 'self' blob: 'sha256-"), std::string::npos);
  // The main window asks for the session at start and then for its agents.
  auto status = app.wait_for([](const json& j) { return j["kind"] == "call" && j["cmd"] == "bridge_session_status"; });
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE((*status)["reply"].get<std::string>().starts_with(R"({"ok":{)")) << (*status)["reply"];
  ASSERT_TRUE(app.wait_for([](const json& j) {
    return j["kind"] == "call" && j["cmd"] == "list_agents" &&
           j["reply"].get<std::string>().find("\"demo\"") != std::string::npos;
  }));

  // Raw bytes reach the command as bytes, with their file-name header.
  auto raw = app.wait_for([](const json& j) { return j["kind"] == "call" && j["cmd"] == "save_file_raw"; });
  ASSERT_TRUE(raw.has_value());
  const std::string raw_reply = (*raw)["reply"];
  EXPECT_EQ(raw_reply.find("не байтами"), std::string::npos) << raw_reply;
  EXPECT_EQ(raw_reply.find("Нет имени файла"), std::string::npos) << raw_reply;

  const std::string main_id = window_id(app, "NOVRA Raveve");
  ASSERT_FALSE(main_id.empty());
  const std::string main_info = app.tool("xwininfo", {"-id", main_id});
  EXPECT_NE(main_info.find("Width: 1280"), std::string::npos) << main_info;
  EXPECT_NE(main_info.find("Height: 820"), std::string::npos) << main_info;
  EXPECT_NE(app.tool("xprop", {"-id", main_id, "WM_NORMAL_HINTS"}).find("minimum size: 800 by 640"),
            std::string::npos);

  // The hot key brings up the pill, which tells its page.
  app.tool("xdotool", {"key", "ctrl+shift+space"});
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["kind"] == "emit" && j["event"] == "pill-toggle"; }));
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["kind"] == "shown" && j["label"] == "pill"; }));
  const std::string pill_id = window_id(app, "NOVRA Pill");
  ASSERT_FALSE(pill_id.empty());
  ASSERT_TRUE(DesktopEnv::wait_until(
      [&] { return app.tool("xwininfo", {"-id", pill_id}).find("IsViewable") != std::string::npos; }));
  const std::string pill_info = app.tool("xwininfo", {"-id", pill_id});
  EXPECT_NE(pill_info.find("Width: 460"), std::string::npos) << pill_info;
  EXPECT_NE(pill_info.find("Height: 72"), std::string::npos) << pill_info;
  EXPECT_NE(pill_info.find("Absolute upper-left X:  570"), std::string::npos) << pill_info;  // (1600-460)/2
  EXPECT_NE(pill_info.find("Absolute upper-left Y:  808"), std::string::npos) << pill_info;  // 1000-72-120
  const std::string flags = app.tool("xprop", {"-id", pill_id, "_NET_WM_STATE", "_MOTIF_WM_HINTS"});
  for (const char* f : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                        "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"})
    EXPECT_NE(flags.find(f), std::string::npos) << f << "\n" << flags;

  for (const char* label : {"main", "pill"})
    EXPECT_TRUE(app.wait_for([&](const json& j) { return j["kind"] == "snapshot" && j["label"] == label; }))
        << label;

  // The main page's check raises a notification; it reaches the server as data.
  ASSERT_TRUE(DesktopEnv::wait_until([&] {
    for (const std::string& c :
         env_->mock_calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify"))
      if (c.find("'Проверка уведомлений'") != std::string::npos) return true;
    return false;
  }));

  // A click on the sidebar's status button reaches the native side as a
  // command about the agent.
  const auto status_calls = [&] {
    int n = 0;
    for (const json& j : read_trace(app.trace))
      if (j["kind"] == "call" && j["cmd"] == "agent_status") ++n;
    return n;
  };
  ASSERT_TRUE(DesktopEnv::wait_until([&] { return status_calls() >= 1; }));
  const int before = status_calls();
  app.tool("xdotool", {"mousemove", "--window", main_id, "255", "100", "click", "1"});
  ASSERT_TRUE(DesktopEnv::wait_until([&] { return status_calls() > before; }));
  app.child->kill();
}

TEST_F(DesktopApp, TrayMenuSecondLaunchAndExit) {
  App app(*env_, home_.path());
  app.start();
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["kind"] == "loaded" && j["label"] == "main"; }));
  const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(app.child->pid()) + "-1";
  ASSERT_TRUE(DesktopEnv::wait_until([&] {
    for (const std::string& c :
         env_->mock_calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "RegisterStatusNotifierItem"))
      if (c.find(service) != std::string::npos) return true;
    return false;
  }));

  // Local storage outlives the process: the next start finds the mark the
  // windows left (the two windows share one storage).
  ASSERT_TRUE(app.wait_for([](const json& j) {
    return j["kind"] == "emit" && j["event"] == "selftest-ack" && j["payload"]["window"] == "main";
  }));

  auto shown_main = [&] {
    int n = 0;
    for (const json& j : read_trace(app.trace)) n += j["kind"] == "present" && j["label"] == "main";
    return n;
  };
  // A left click on the icon brings "main" forward.
  app.tool("gdbus", {"call", "--session", "--dest", service, "--object-path", "/StatusNotifierItem",
                     "--method", "org.kde.StatusNotifierItem.Activate", "1", "1"});
  ASSERT_TRUE(DesktopEnv::wait_until([&] { return shown_main() == 1; }));

  // A second launch ends at once and only brings the running window forward.
  App second(*env_, home_.path());
  process::Invocation s = second.plan();
  auto r = process::run(s, 60s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0);
  ASSERT_TRUE(DesktopEnv::wait_until([&] { return shown_main() == 2; }));

  // "Выйти" ends the program with code 0.
  const std::string menu = app.tool("gdbus", {"call", "--session", "--dest", service, "--object-path", "/MenuBar",
                                              "--method", "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []"});
  EXPECT_NE(menu.find("Показать окно"), std::string::npos) << menu;
  EXPECT_NE(menu.find("Выйти"), std::string::npos) << menu;
  app.tool("gdbus", {"call", "--session", "--dest", service, "--object-path", "/MenuBar", "--method",
                     "com.canonical.dbusmenu.Event", "2", "clicked", "<0>", "0"});
  auto exit = app.child->wait_for(60s);
  ASSERT_TRUE(exit.has_value() && exit->has_value());
  EXPECT_EQ((*exit)->exit_code, 0);

  fs::remove(app.trace);
  App again(*env_, home_.path());
  again.start();
  auto ack = again.wait_for([](const json& j) {
    return j["kind"] == "emit" && j["event"] == "selftest-ack" && j["payload"]["storageBefore"].is_string();
  });
  ASSERT_TRUE(ack.has_value()) << [&] {
    std::string seen = again.how_it_ended() + "\n";
    for (const json& j : read_trace(again.trace))
      if (j["kind"] != "call") seen += j.dump() + "\n";
    std::string line;
    for (const fs::path& file : {home_.data_dir() / "logs" / "app.log", home_.path() / "stderr.log"}) {
      std::ifstream log(file);
      while (std::getline(log, line)) seen += line + "\n";
    }
    return seen;
  }();
  EXPECT_FALSE((*ack)["payload"].contains("storageError"));
  const std::string before = (*ack)["payload"]["storageBefore"];
  EXPECT_TRUE(before.starts_with("main:") || before.starts_with("pill:")) << before;
  again.child->kill();
}
