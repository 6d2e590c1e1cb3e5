// Host mode through the harness, as the application runs it: the launcher
// started by the setup step, the host commands, a rotation by a second
// process while the application runs, and the children's end at exit.
#include <gtest/gtest.h>

#include <thread>

#include "harness_process.hpp"
#include "shell/process.hpp"
#include "support/host_rig.hpp"
#include "support/temp_home.hpp"

using nlohmann::json;
using novra::test::build_dir;
using novra::test::HarnessProcess;
using novra::test::process_running;
using namespace std::chrono_literals;

namespace {

class HostMode : public novra::test::TempHomeTest {
 protected:
  HostMode() { ::setenv("NOVRA_TEST_HOST_PASS_MS", "300", 1); }
  ~HostMode() override { ::unsetenv("NOVRA_TEST_HOST_PASS_MS"); }
  json status(HarnessProcess& h) { return h.call("host_status")["ok"]; }
  template <class F>
  bool eventually(F&& f, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  novra::test::HostRig rig{home.path() / "res"};
};

TEST_F(HostMode, TheApplicationHostsFollowsARotationFromAnotherProcessAndEndsItsChildren) {
  HarnessProcess app;
  ASSERT_TRUE(eventually([&] {
    auto s = status(app);
    return s["bridgeRunning"] == true && s["published"] == true;
  }));
  json before = status(app);
  EXPECT_EQ(before["localOffice"], true);
  EXPECT_EQ(before["office"], true);

  // The other commands of the host panel and of the own bridge.
  auto logs = app.call("host_logs")["ok"].get<std::string>();
  EXPECT_TRUE(logs.starts_with("=== bridge.log ===\nstand-in bridge listening on 127.0.0.1:")) << logs;
  EXPECT_NE(logs.find("=== publisher.log ===\npublisher up; registered svcId=" + before["svcId"].get<std::string>()),
            std::string::npos);
  EXPECT_EQ(app.call("host_sync_agents"), json({{"ok", 0}}));
  EXPECT_EQ(app.call("host_pairing_qr")["ok"]["svcId"], before["svcId"]);

  // "--host-rotate" from a second process reaches the running application.
  novra::process::Invocation plan;
  plan.program = (build_dir() / "novra-raveve").string();
  plan.args = {"--host-rotate"};
  auto rotated = novra::process::run(plan, 30s).value();
  ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
  std::string svc = json::parse(rotated.out)["svcId"];
  ASSERT_TRUE(eventually([&] {
    auto s = status(app);
    auto calls = rig.tunnel_publish_calls();
    return s["svcId"] == svc && s["bridgeRunning"] == true && !calls.empty() &&
           calls.back()["argv"][13] == svc;
  }));
  auto bridge = novra::test::bridge_start_record(home.data_dir() / "host").value();
  EXPECT_EQ(bridge["env"]["BRIDGE_RELAY_SVC_ID"], svc);
  int bridge_pid = bridge["pid"];
  int tunnel_pid = rig.tunnel_publish_calls().back()["pid"];

  // A crash of the bridge is mended by the next pass.
  ::kill(bridge_pid, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    auto record = novra::test::bridge_start_record(home.data_dir() / "host");
    return record && (*record)["pid"] != bridge_pid && status(app)["bridgeRunning"] == true;
  }, 10s));
  bridge_pid = novra::test::bridge_start_record(home.data_dir() / "host").value()["pid"];

  // The exit ends both children within the shared grace.
  app.close_stdin();
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_FALSE(process_running(bridge_pid));
  EXPECT_FALSE(process_running(tunnel_pid));
}

TEST_F(HostMode, ChildrenDieWithAKilledApplication) {
  std::optional<HarnessProcess> app(std::in_place);
  ASSERT_TRUE(eventually([&] { return status(*app)["bridgeRunning"] == true && !rig.tunnel_publish_calls().empty(); }));
  int bridge_pid = novra::test::bridge_start_record(home.data_dir() / "host").value()["pid"];
  int tunnel_pid = rig.tunnel_publish_calls().back()["pid"];
  app->kill();
  app->wait_exit();
  app.reset();
  EXPECT_TRUE(eventually([&] { return !process_running(bridge_pid) && !process_running(tunnel_pid); }, 5s));
}

TEST_F(HostMode, TheWizardStepsAnswerThroughTheCommandTable) {
  HarnessProcess app;
  auto env = app.call("lbw_check_env")["ok"];
  EXPECT_EQ(env["ok"], true);
  EXPECT_EQ(env["bridgeDir"], (home.path() / ".local/share/NOVRA/bridge").string());
  EXPECT_EQ(app.call("lbw_create_user", {{"login", " "}, {"password", "secret1"}}),
            json({{"err", "Логин не может быть пустым"}}));
  // Discovery writes into the install root, which only the deploy step makes.
  EXPECT_TRUE(app.call("lbw_discover_agents")["err"].get<std::string>().starts_with("Запись agents.json: "));
  auto st = app.call("lbw_bridge_status", {{"port", 9}})["ok"];
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["url"], "http://127.0.0.1:9");
}

}  // namespace
