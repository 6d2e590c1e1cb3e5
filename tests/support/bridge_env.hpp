// A test environment for the bridge session code: a private HOME, a fake
// bridge on loopback, the HTTP client kept on loopback, the entrance state
// back on the main entrance, no neighbours, and helpers for session.json,
// agents.json and the application log.
//
//   class MyTest : public novra::test::BridgeEnvTest {};
//   TEST_F(MyTest, X) { write_session({{"bridgeUrl", bridge.base_url()}, ...}); ... }
//
// `entrances()` starts two TLS fakes that answer under the production
// entrance names (main, reserve) through the client's test mapping.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/fake_bridge.hpp"
#include "support/temp_home.hpp"

namespace novra::test {

struct EntranceFakes {
  std::unique_ptr<FakeBridge> main, reserve;
};

class BridgeEnvTest : public ::testing::Test {
 protected:
  BridgeEnvTest();
  ~BridgeEnvTest() override;

  // session.json as given (indented like the application writes it).
  void write_session(const nlohmann::json& session);
  nlohmann::json read_session();  // null when missing
  void write_agents(const nlohmann::json& list);
  nlohmann::json read_agents();   // null when missing
  std::string log_text();         // logs/app.log ("" when missing)
  // A password-style session on the fake bridge.
  nlohmann::json session_on(const std::string& base, const std::string& token,
                            const std::string& login = "anna", const std::string& tenant = "t1");

  // TLS fakes under the main and reserve entrance names (made on first use).
  EntranceFakes& entrances();

  TempHome home;
  FakeBridge bridge;

 private:
  EntranceFakes entrances_;
};

// An agent entry of agents.json as the registry writes it.
nlohmann::json agent_entry(const std::string& id, const std::string& kind, const std::optional<std::string>& url,
                           const std::optional<std::string>& token);
// An "http" agent entry of agents.json.
nlohmann::json http_agent_entry(const std::string& id, const std::string& url, const std::string& token);

}  // namespace novra::test
