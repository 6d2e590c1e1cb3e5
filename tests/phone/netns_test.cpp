// The address choice on real interfaces: the server runs inside a private
// network namespace (unshare -rn) with interfaces made for the test, where
// this machine allows it. Where it does not, the test says why and skips.
#include <gtest/gtest.h>

#include "phone_fixture.hpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;

class PhoneNetns : public ::testing::Test {
 protected:
  // Runs the probe in a new namespace after `setup` (shell commands; "$IF"
  // names a fresh interface of a kind the kernel offers: dummy, else veth).
  json probe(const std::string& setup, const std::vector<std::string>& ask) {
    std::string script =
        "set -e; ip link set lo up; "
        "if ip link add nv0 type dummy 2>/dev/null; then IF=nv0; IF2=nv1; ip link add nv1 type dummy; "
        "else ip link add nv0 type veth peer name nv0p; ip link add nv1 type veth peer name nv1p; "
        "ip link set nv0p up; ip link set nv1p up; IF=nv0; IF2=nv1; fi; "
        "ip link set nv0 up; ip link set nv1 up; " +
        setup + "; exec \"$0\" \"$@\"";
    std::vector<std::string> args = {"-rn", "sh", "-c", script, std::string(NOVRA_TEST_BIN_DIR) + "/phone_netns_probe",
                                     home.path().string(), "8741"};
    args.insert(args.end(), ask.begin(), ask.end());
    auto out = process::run({.program = "unshare", .args = args}, 60s);
    if (!out || out->exit_code != 0) {
      reason_ = out ? out->err : out.error().message;
      return nullptr;
    }
    return json::parse(out->out, nullptr, false);
  }
  void SetUp() override {
    auto check = process::run({.program = "unshare", .args = {"-rn", "sh", "-c", "ip link set lo up"}}, 20s);
    if (!check || check->exit_code != 0)
      GTEST_SKIP() << "no private network namespace here (unshare -rn): "
                   << (check ? check->err : check.error().message);
    auto veth = process::run({.program = "unshare",
                              .args = {"-rn", "sh", "-c",
                                       "ip link add t0 type dummy 2>/dev/null || ip link add t0 type veth peer name t1"}},
                             20s);
    if (!veth || veth->exit_code != 0)
      GTEST_SKIP() << "neither dummy nor veth interfaces can be made here: " << (veth ? veth->err : "");
  }

  TempHome home;
  std::string reason_;
};

TEST_F(PhoneNetns, TheServerListensOnTheLanAddressAndAnswersThere) {
  json r = probe("ip addr add 192.168.77.5/24 dev $IF", {"192.168.77.5", "127.0.0.1"});
  ASSERT_TRUE(r.is_object()) << reason_;
  EXPECT_EQ(r["hostIp"], "192.168.77.5");
  EXPECT_EQ(r["port"], 8741);
  EXPECT_EQ(r["answers"]["http://192.168.77.5:8741/api/agents"], 401);
  // Only that address: not the loopback one.
  EXPECT_EQ(r["answers"]["http://127.0.0.1:8741/api/agents"], 0);
  EXPECT_NE(std::find(r["allowed"].begin(), r["allowed"].end(), "192.168.77.5"), r["allowed"].end());
  std::string log = r["log"].dump();
  EXPECT_NE(log.find("API-сервер слушает 192.168.77.5:8741 (только доверенный tailnet/LAN, без TLS)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[api] GET /api/agents -> 401"), std::string::npos) << log;
}

TEST_F(PhoneNetns, ATailnetAddressWinsAndTheRouteBreaksLanTies) {
  json r = probe("ip addr add 10.9.8.7/24 dev $IF; ip addr add 100.100.1.2/32 dev $IF2", {"100.100.1.2"});
  ASSERT_TRUE(r.is_object()) << reason_;
  EXPECT_EQ(r["addresses"], json({"10.9.8.7", "100.100.1.2"}));
  EXPECT_EQ(r["hostIp"], "100.100.1.2");
  EXPECT_EQ(r["answers"]["http://100.100.1.2:8741/api/agents"], 401);

  // Two LAN addresses: the one the default route leaves by wins over the first listed.
  r = probe("ip addr add 10.9.8.7/24 dev $IF; ip addr add 192.168.5.5/24 dev $IF2; "
            "ip route add default via 192.168.5.1 dev $IF2",
            {"192.168.5.5"});
  ASSERT_TRUE(r.is_object()) << reason_;
  EXPECT_EQ(r["hostIp"], "192.168.5.5");
  EXPECT_EQ(r["answers"]["http://192.168.5.5:8741/api/agents"], 401);
}

TEST_F(PhoneNetns, WithoutAnyAddressItListensOnLoopbackOnly) {
  json r = probe("true", {"127.0.0.1"});
  ASSERT_TRUE(r.is_object()) << reason_;
  EXPECT_TRUE(r["hostIp"].is_null());
  EXPECT_EQ(r["answers"]["http://127.0.0.1:8741/api/agents"], 401);
}

}  // namespace
}  // namespace novra::test
