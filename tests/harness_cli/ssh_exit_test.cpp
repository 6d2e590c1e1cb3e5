// The application's shared SSH connections end with it: after a status over
// SSH a master connection stays for later asks, and leaving the application
// ends it (nothing of ours keeps running once the process is gone).
#include <gtest/gtest.h>

#include "harness_process.hpp"
#include "support/ssh_rig.hpp"
#include "support/temp_home.hpp"

using nlohmann::json;
using novra::test::HarnessProcess;
using novra::test::SshRig;

namespace {

class HarnessSsh : public novra::test::TempHomeTest {};

TEST_F(HarnessSsh, SharedConnectionsEndWithTheApplication) {
  auto rig = SshRig::start({.dir = home.path() / "rig"});
  ASSERT_TRUE(rig) << rig.error();
  (*rig)->use_on_path();
  HarnessProcess h;
  json agent = {{"id", "a"}, {"name", "A"}, {"role", ""}, {"model", ""}, {"status", ""},
                {"avatarInitial", "A"}, {"color", "#fff"},
                {"connector", {{"kind", "ssh"},
                               {"configDir", ((*rig)->remote_home() / ".claude-a").string()},
                               {"host", (*rig)->host()},
                               {"port", (*rig)->port()},
                               {"user", (*rig)->user()},
                               {"keyPath", (*rig)->client_key().string()}}}};
  ASSERT_TRUE(h.call("add_agent", {{"agent", agent}}).contains("ok"));
  json status = h.call("agent_status", {{"agentId", "a"}});
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["status"], "stopped") << status;

  auto sockets = (home.data_dir() / "ssh").string();
  EXPECT_EQ(SshRig::processes_mentioning(sockets).size(), 1u) << "the connection stays for the next ask";
  h.close_stdin();
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_TRUE(SshRig::processes_mentioning(sockets).empty());
}

}  // namespace
