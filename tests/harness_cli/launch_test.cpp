// The application's launch paths: the host-mode switches, the second launch
// that only brings the running window forward, and a new start after a
// killed one.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "harness_process.hpp"
#include "shell/process.hpp"
#include "shell/single_instance.hpp"
#include "support/temp_home.hpp"
#include "support/test_time.hpp"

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
  auto until = std::chrono::steady_clock::now() + novra::test::scaled(timeout);
  while (std::chrono::steady_clock::now() < until) {
    auto line = h.next_line(100ms);
    if (line && *line == R"({"instance":"show-main"})") return true;
  }
  return false;
}

}  // namespace

class Launch : public novra::test::TempHomeTest {};

TEST_F(Launch, HostSwitchesPrintTheCardOrTheirFailureForm) {
  auto pairing = run_app({"--host-pairing"});
  EXPECT_EQ(pairing.exit_code, 0) << pairing.err;
  EXPECT_EQ(pairing.err, "");
  ASSERT_TRUE(pairing.out.ends_with("}\n"));
  EXPECT_EQ(pairing.out.find('\n'), pairing.out.size() - 1);  // exactly one line
  auto card = json::parse(pairing.out);
  EXPECT_TRUE(card["payload"].get<std::string>().starts_with("novra://connect/"));
  EXPECT_EQ(pairing.out.substr(0, 12), R"({"payload":")");

  // "--host-rotate" wins over "--host-pairing" and issues a new identity.
  auto rotated = run_app({"--host-pairing", "x", "--host-rotate"});
  EXPECT_EQ(rotated.exit_code, 0) << rotated.err;
  EXPECT_NE(json::parse(rotated.out)["svcId"], card["svcId"]);
  EXPECT_EQ(json::parse(run_app({"--host-pairing"}).out)["svcId"], json::parse(rotated.out)["svcId"]);

  // A profile where the host folder cannot be made.
  std::filesystem::remove_all(home.data_dir());
  novra::test::write_file(home.data_dir(), "not a folder");
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{{"--host-rotate", "host-rotate: "},
                                                                       {"--host-pairing", "host-pairing: "}}) {
    auto out = run_app({c.first});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(out.err.starts_with(c.second + "Не удалось создать ")) << out.err;
    EXPECT_TRUE(out.err.ends_with("\n"));
  }
}

TEST_F(Launch, ConcurrentFirstUsesAgreeOnOneIdentity) {
  std::vector<novra::process::Child> runs;
  for (int i = 0; i < 6; ++i) {
    novra::process::Invocation plan;
    plan.program = (build_dir() / "novra-raveve").string();
    plan.args = {"--host-pairing"};
    runs.push_back(novra::process::Child::start(plan).value());
  }
  std::set<std::string> ids;
  for (auto& run : runs) {
    novra::process::PipeReader out(run.stdout_fd());
    ASSERT_EQ(run.wait().value().exit_code, 0);
    ids.insert(json::parse(out.take())["svcId"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 1u);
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
  EXPECT_EQ(run_app({"--host-rotate"}).exit_code, 0);
  EXPECT_FALSE(saw_show_main(first, 500ms));
  // The running instance still answers.
  EXPECT_EQ(first.call("bridge_live_unsubscribe"), json({{"ok", nullptr}}));
}

// An instance that ends leaves nothing of its guard behind (a test run
// starts hundreds), and the next one takes the guard as before.
TEST_F(Launch, AnEndedInstanceLeavesNoGuardFolder) {
  const auto folder = novra::SingleInstance::folder();
  for (int round = 0; round < 2; ++round) {
    HarnessProcess h;
    EXPECT_EQ(h.call("bridge_live_unsubscribe"), json({{"ok", nullptr}}));
    EXPECT_TRUE(std::filesystem::exists(folder / "instance.lock"));
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  }
  // Something else in the folder keeps it; the guard's own files still go.
  HarnessProcess h;
  EXPECT_EQ(h.call("bridge_live_unsubscribe"), json({{"ok", nullptr}}));
  novra::test::write_file(folder / "other", "x");
  h.close_stdin();
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(folder / "instance.lock"));
  EXPECT_FALSE(std::filesystem::exists(folder / "instance.sock"));
  std::filesystem::remove_all(folder);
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
