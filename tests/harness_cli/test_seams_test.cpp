// The test build's environment seams: the harness sends a built-in https
// address to a loopback server that a test CA vouches for, and refuses a
// mapping it cannot read (or one that leaves this machine) before it starts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness_process.hpp"
#include "bridge/connect_link.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_home.hpp"

using nlohmann::json;
using novra::test::FakeBridge;
using novra::test::HarnessProcess;
using namespace std::chrono_literals;

namespace {

// The setenv calls in these tests change the whole process, so TearDown clears all three
// variables, keeping later tests in the same binary unaffected.
class TestSeams : public novra::test::TempHomeTest {
 protected:
  void TearDown() override {
    unsetenv("NOVRA_TEST_MAP_HOST");
    unsetenv("NOVRA_TEST_EXTRA_CA");
    unsetenv("NOVRA_TEST_LOOPBACK_ONLY");
  }
};

TEST_F(TestSeams, AMappedHttpsAddressReachesTheLoopbackServer) {
  std::filesystem::create_directories(home.path() / "tls");
  // A TLS fake whose certificate names team.novra.app; its CA file is written under the tls
  // directory.
  FakeBridge team({.tls = true, .tls_names = {"team.novra.app"}, .tls_dir = (home.path() / "tls").string()});
  team.route("GET", "/auth/me", {.body = R"({"login":"anna"})"});
  setenv("NOVRA_TEST_MAP_HOST", ("team.novra.app:443:127.0.0.1:" + std::to_string(team.port())).c_str(), 1);
  setenv("NOVRA_TEST_EXTRA_CA", team.ca_file().c_str(), 1);
  HarnessProcess h;
  const std::string link =
      "novra://connect/" +
      novra::bridge::base64url_encode(json{{"type", "novra-bridge"}, {"url", "https://team.novra.app"}, {"key", "k3y"}}.dump());
  json answer = h.call("bridge_link_login", {{"link", link}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // Exactly one /auth/me request reached the loopback server through the mapped name.
  EXPECT_EQ(team.requests("GET", "/auth/me").size(), 1u);
}

TEST_F(TestSeams, LoopbackOnlyLetsMappedNamesThroughAndNoOther) {
  std::filesystem::create_directories(home.path() / "tls");
  FakeBridge team({.tls = true, .tls_names = {"team.novra.app"}, .tls_dir = (home.path() / "tls").string()});
  team.route("GET", "/auth/me", {.body = R"({"login":"anna"})"});
  setenv("NOVRA_TEST_MAP_HOST", ("team.novra.app:443:127.0.0.1:" + std::to_string(team.port())).c_str(), 1);
  setenv("NOVRA_TEST_EXTRA_CA", team.ca_file().c_str(), 1);
  // In loopback-only mode, names without a mapping are refused.
  setenv("NOVRA_TEST_LOOPBACK_ONLY", "1", 1);
  HarnessProcess h;
  auto login = [&](const std::string& url) {
    return h.call("bridge_link_login",
                  {{"link", "novra://connect/" + novra::bridge::base64url_encode(
                                                     json{{"type", "novra-bridge"}, {"url", url}, {"key", "k3y"}}.dump())}});
  };
  // elsewhere.novra.app has no mapping, so the login fails; only the mapped name gets through, and
  // the fake sees that single request.
  json elsewhere = login("https://elsewhere.novra.app");
  EXPECT_TRUE(elsewhere.contains("err")) << elsewhere.dump();
  json mapped = login("https://team.novra.app");
  ASSERT_TRUE(mapped.contains("ok")) << mapped.dump();
  EXPECT_EQ(team.requests("GET", "/auth/me").size(), 1u);
}

TEST_F(TestSeams, AMappingThatDoesNotReadStopsTheHarness) {
  // Three unusable mappings: a target missing, a target that is not loopback, and a non-numeric
  // port.
  for (const char* bad : {"team.novra.app:443", "team.novra.app:443:10.0.0.1:8443", "team.novra.app:x:127.0.0.1:1"}) {
    setenv("NOVRA_TEST_MAP_HOST", bad, 1);
    HarnessProcess h;
    // Each one makes the harness exit with code 2 within 20 s.
    EXPECT_EQ(h.wait_exit(20s), 2) << bad;
  }
}

}  // namespace
