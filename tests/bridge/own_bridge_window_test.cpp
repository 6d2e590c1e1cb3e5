/*
 * Covers bridge_local_login_if_due, which moves the window onto this computer's own bridge when
 * the host asks for it, and the bridge_local_session_login it relies on. The fixture's host()
 * installs Neighbours hooks for the host state, the owner access and the window-local mark. Each
 * test thereby chooses whether the window should be local and whether the own bridge is confirmed.
 * The wait for an unconfirmed bridge is cut to 300 ms in SetUp and restored in TearDown.
 */
#include "bridge/own_bridge_window.hpp"

#include <gtest/gtest.h>

#include "bridge/neighbours.hpp"
#include "support/bridge_env.hpp"

namespace nb = novra::bridge;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

class OwnBridgeWindowTest : public novra::test::BridgeEnvTest {
 protected:
  void SetUp() override { nb::testing_set_own_bridge_wait(300ms, 20ms); }
  void TearDown() override { nb::testing_set_own_bridge_wait(12000ms, 300ms); }
  // Base URL of the fake bridge on loopback, used as the computer's own bridge.
  std::string own() { return "http://127.0.0.1:" + std::to_string(bridge.port()); }
  void host(bool window_local, nb::OwnerAccessKind access) {
    nb::Neighbours n;
    auto port = static_cast<std::uint16_t>(bridge.port());
    n.read_host_state = [port, window_local] { return novra::Result<nb::HostWindowState>(nb::HostWindowState{port, window_local}); };
    std::string base = own();
    // The owner key, 64 'c' characters, becomes the bearer token of POST /local/session.
    n.host_owner_access = [base, access] { return nb::OwnerAccess{access, base, std::string(64, 'c')}; };
    // Records every mark request, so tests can see whether and how the window was marked.
    n.host_set_window_local = [this](bool on) {
      marks.push_back(on);
      return novra::Status{};
    };
    nb::set_neighbours(n);
  }
  std::vector<bool> marks;
};

TEST_F(OwnBridgeWindowTest, NoHostModeMeansNothingToDo) {
  EXPECT_EQ(nb::bridge_local_login_if_due().value(), false);
  EXPECT_EQ(log_text(), "");
}

TEST_F(OwnBridgeWindowTest, MovesTheWindowAndSetsThePreviousChatsAside) {
  host(true, nb::OwnerAccessKind::Access);
  novra::test::write_file(home.data_dir() / "history" / "local1.json", "[]");
  bridge.route("POST", "/local/session", {.body = R"({"sessionToken":"w1","login":"owner","expiresAt":5})"});
  auto r = nb::bridge_local_login_if_due();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_session(), (json{{"bridgeUrl", own()}, {"expiresAt", 5}, {"local", true}, {"login", "owner"},
                                  {"refreshToken", nullptr}, {"sessionToken", "w1"}, {"tenant", json::object()}}));
  // The owner key is sent with an empty JSON object as body.
  auto req = bridge.requests("POST", "/local/session")[0];
  EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(64, 'c'));
  EXPECT_EQ(req.body, "{}");
  bool aside = false;
  // The old chats move into a sibling folder whose name starts with history-do-svoego-mosta-,
  // leaving history empty.
  for (const auto& e : fs::directory_iterator(home.data_dir()))
    if (e.path().filename().string().starts_with("history-do-svoego-mosta-")) aside = fs::exists(e.path() / "local1.json");
  EXPECT_TRUE(aside);
  EXPECT_TRUE(fs::is_empty(home.data_dir() / "history"));
  EXPECT_TRUE(nb::host_session_is_local());
  // Already there: nothing more to do.
  EXPECT_EQ(nb::bridge_local_login_if_due().value(), false);
  EXPECT_EQ(bridge.count("POST", "/local/session"), 1u);
}

TEST_F(OwnBridgeWindowTest, WaitsForTheOwnBridgeAndGivesUp) {
  host(true, nb::OwnerAccessKind::NotYet);
  // Once the shortened wait runs out without confirmation, the login is deferred with a log line
  // and false is returned.
  EXPECT_EQ(nb::bridge_local_login_if_due().value(), false);
  EXPECT_NE(log_text().find("вход окна в свой мост отложен: мост этого компьютера не подтверждён"), std::string::npos);
}

TEST_F(OwnBridgeWindowTest, WindowAlreadyThereGetsItsMark) {
  json s = session_on(own(), "w1", "owner", "novra");
  s["local"] = true;
  write_session(s);
  host(false, nb::OwnerAccessKind::None);
  // The session is already local on the own bridge, so no login happens; the mark is set only once
  // access is granted.
  EXPECT_EQ(nb::bridge_local_login_if_due().value(), false);
  EXPECT_TRUE(marks.empty());
  host(false, nb::OwnerAccessKind::Access);
  EXPECT_EQ(nb::bridge_local_login_if_due().value(), false);
  EXPECT_EQ(marks, std::vector<bool>{true});
}

TEST_F(OwnBridgeWindowTest, RefusalsOfTheOwnBridge) {
  bridge.route("POST", "/local/session", {.status = 403});
  // Refusal texts for an HTTP error status, an empty sessionToken and a non-JSON body.
  EXPECT_EQ(nb::bridge_local_session_login(own(), "k").error(), "Мост этого компьютера не пустил окно (HTTP 403)");
  bridge.route("POST", "/local/session", {.body = R"({"sessionToken":""})"});
  EXPECT_EQ(nb::bridge_local_session_login(own(), "k").error(), "Мост этого компьютера не вернул sessionToken");
  bridge.route("POST", "/local/session", {.body = "nope", .content_type = "text/plain"});
  EXPECT_TRUE(nb::bridge_local_session_login(own(), "k").error().starts_with("Мост этого компьютера вернул не-JSON"));
}

}  // namespace
