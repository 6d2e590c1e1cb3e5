// A window signed in to a scripted bridge on loopback: the company
// "Ромашка" with the person "anna", who gave the consent earlier (so the
// welcome dialog does not hold the window for it), and the company's one
// agent, the lawyer "Ольга".
#pragma once

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/desktop_env.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_home.hpp"

namespace novra::test {

inline FakeReply ok_json(const nlohmann::json& body) { return {.status = 200, .body = body.dump()}; }

// Writes the data folder's session and an empty local agent list, and
// serves the account: who is signed in, its agent, nothing unread, and the
// consent as given.
inline void sign_in_to(FakeBridge& bridge, const std::filesystem::path& data_dir) {
  using nlohmann::json;
  std::filesystem::create_directories(data_dir);
  std::ofstream(data_dir / "agents.json") << "[]";
  std::ofstream(data_dir / "session.json")
      << json{{"bridgeUrl", bridge.base_url()}, {"login", "anna"}, {"sessionToken", "s-1"}, {"refreshToken", "r-1"},
              {"expiresAt", "2099-01-01T00:00:00Z"}, {"tenant", {{"id", "t1"}, {"name", "Ромашка"}}}}
             .dump();
  bridge.route("GET", "/auth/me", ok_json({{"login", "anna"}, {"canConfirm", true}}));
  bridge.route("GET", "/api/agents", ok_json(json::array({{{"id", "lawyer"}, {"name", "Ольга"}, {"status", "online"}}})));
  bridge.route("GET", "/api/unread", ok_json({{"me", "anna"}, {"agents", json::array()}}));
  bridge.route("GET", "/api/consent",
               ok_json({{"required", false},
                        {"current", {{"terms", "2026-03-01"}, {"pdn", "2026-03-01"}, {"privacy", "2026-03-01"}}},
                        {"accepted", {{"terms", true}, {"pdn", true}, {"marketing", false}}},
                        {"acceptedAt", {{"terms", "2026-03-02T10:00:00Z"}, {"pdn", "2026-03-02T10:00:00Z"}, {"marketing", nullptr}}}}));
}

// The suites of real windows of a signed-in account: one private desktop
// for the suite, a fresh HOME for each test.
class SignedInWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new DesktopEnv({.display = true}); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static inline DesktopEnv* env_ = nullptr;
  TempHome home_;
};

}  // namespace novra::test
