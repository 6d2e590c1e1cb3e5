// A window signed in to a scripted bridge on loopback: the company
// "Ромашка" with the person "anna", who gave the consent earlier (so the
// welcome dialog does not hold the window for it).
#pragma once

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/fake_bridge.hpp"

namespace novra::test {

// Writes the data folder's session and an empty local agent list, and
// serves the consent as given.
inline void sign_in_to(FakeBridge& bridge, const std::filesystem::path& data_dir) {
  using nlohmann::json;
  std::filesystem::create_directories(data_dir);
  std::ofstream(data_dir / "agents.json") << "[]";
  std::ofstream(data_dir / "session.json")
      << json{{"bridgeUrl", bridge.base_url()}, {"login", "anna"}, {"sessionToken", "s-1"}, {"refreshToken", "r-1"},
              {"expiresAt", "2099-01-01T00:00:00Z"}, {"tenant", {{"id", "t1"}, {"name", "Ромашка"}}}}
             .dump();
  bridge.route("GET", "/api/consent",
               {.status = 200,
                .body = json{{"required", false},
                             {"current", {{"terms", "2026-03-01"}, {"pdn", "2026-03-01"}, {"privacy", "2026-03-01"}}},
                             {"accepted", {{"terms", true}, {"pdn", true}, {"marketing", false}}},
                             {"acceptedAt", {{"terms", "2026-03-02T10:00:00Z"}, {"pdn", "2026-03-02T10:00:00Z"}, {"marketing", nullptr}}}}
                            .dump()});
}

}  // namespace novra::test
