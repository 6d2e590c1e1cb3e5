// The application's launch paths: the host-mode switches, the second launch
// that only brings the running window forward, and a new start after a
// killed one.
#include <gtest/gtest.h>

#include <fstream>

#include "harness_process.hpp"
#include "shell/process.hpp"
#include "support/temp_home.hpp"

using nlohmann::json;
using novra::test::build_dir;
using novra::test::HarnessProcess;
using namespace std::chrono_literals;

namespace {

novra::process::Output run_app(std::vector<std::string> args) {
  novra::process::Invocation plan;
  plan.program = (build_dir() / "novra-raveve").string();
  plan.args = std::move(args);
  auto out = novra::process::run(plan, 20s);
  EXPECT_TRUE(out) << "novra-raveve did not end";
  return out ? *out : novra::process::Output{};
}

// Waits for the harness's line telling that a later launch asked for "main".
bool saw_show_main(HarnessProcess& h, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto line = h.next_line(100ms);
    if (line && *line == R"({"instance":"show-main"})") return true;
  }
  return false;
}

}  // namespace

class Launch : public novra::test::TempHomeTest {};

TEST_F(Launch, HostSwitchesEndWithTheirFailureFormWhileHostModeIsMissing) {
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{{{"--host-rotate"}, "host-rotate: "},
                                         {{"--host-pairing"}, "host-pairing: "},
                                         {{"--host-pairing", "x", "--host-rotate"}, "host-rotate: "}}) {
    auto out = run_app(c.args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(out.err.starts_with(c.prefix)) << out.err;
    EXPECT_TRUE(out.err.ends_with("\n"));
  }
  // The switches touch no data folder.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
}

TEST_F(Launch, ASecondLaunchOnlyBringsTheRunningWindowForward) {
  HarnessProcess first;
  EXPECT_EQ(first.call("bridge_live_unsubscribe"), json({{"ok", nullptr}}));
  // A leftover of an interrupted write: a launch that repaired the data
  // folder would put it back under its name.
  auto leftover = home.data_dir() / "agents.json.zamena-1-1";
  novra::test::write_file(leftover, "[]");

  auto out = run_app({});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_TRUE(saw_show_main(first, 5s));
  EXPECT_TRUE(std::filesystem::exists(leftover));
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "agents.json"));

  // An argument that only resembles a switch is no switch: a normal second
  // launch. A real switch runs its mode and leaves the window alone.
  EXPECT_EQ(run_app({"--Host-Rotate"}).exit_code, 0);
  EXPECT_TRUE(saw_show_main(first, 5s));
  EXPECT_EQ(run_app({"--host-rotate"}).exit_code, 1);
  EXPECT_FALSE(saw_show_main(first, 500ms));
  // The running instance still answers.
  EXPECT_EQ(first.call("bridge_live_unsubscribe"), json({{"ok", nullptr}}));
}

TEST_F(Launch, AKilledInstanceDoesNotBlockTheNextStart) {
  {
    HarnessProcess first;
    EXPECT_EQ(first.call("bridge_live_unsubscribe"), json({{"ok", nullptr}}));
    first.kill();
    EXPECT_NE(first.wait_exit(), 0);
  }
  HarnessProcess second;
  EXPECT_EQ(second.call("bridge_live_unsubscribe"), json({{"ok", nullptr}}));
  EXPECT_EQ(run_app({}).exit_code, 0);
  EXPECT_TRUE(saw_show_main(second, 5s));
}

TEST_F(Launch, AHarnessInAProfileThatRunsOneRefusesToStart) {
  HarnessProcess first;
  EXPECT_EQ(first.call("bridge_live_unsubscribe"), json({{"ok", nullptr}}));
  HarnessProcess second;
  EXPECT_EQ(second.wait_exit(), 2);
  EXPECT_TRUE(saw_show_main(first, 5s));
}

// Agent processes outlive nothing they should not: the guard's lock and
// socket are never inherited, or a leftover child would keep the next
// launch from starting.
TEST_F(Launch, TheGuardIsNotInheritedByChildProcesses) {
  HarnessProcess h;
  EXPECT_EQ(h.call("bridge_live_unsubscribe"), json({{"ok", nullptr}}));
  int guard_fds = 0;
  const auto fd_dir = std::filesystem::path("/proc") / std::to_string(h.pid()) / "fd";
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.find("novra-raveve-") == std::string::npos && target.find("socket:") == std::string::npos) continue;
    std::string info = novra::test::read_file(std::filesystem::path("/proc") / std::to_string(h.pid()) / "fdinfo" /
                                              entry.path().filename());
    auto pos = info.find("flags:");
    ASSERT_NE(pos, std::string::npos);
    unsigned long flags = std::stoul(info.substr(pos + 6), nullptr, 8);
    EXPECT_NE(flags & 02000000, 0u) << target << " is inherited by children";
    if (target.find("instance.lock") != std::string::npos) ++guard_fds;
  }
  EXPECT_EQ(guard_fds, 1);
}
