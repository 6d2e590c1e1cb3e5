// Shared set-up of the hire service tests: a NOVRA sign-in on the fake
// bridge, a second fake that answers under the service's built-in https
// address (through the HTTP client's host mapping and a test CA), the
// client's hooks installed as at start-up, and helpers for its files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/bridge_env.hpp"
#include "support/fake_bridge.hpp"

namespace novra::test {

class ZuraEnv : public BridgeEnvTest {
 protected:
  ZuraEnv();
  ~ZuraEnv() override;

  // session.json of a NOVRA person signed in to the fake bridge.
  void novra_signed_in(const std::string& login = "anna", const std::string& tenant = "t1");
  // A service sign-in through the real login command; the service answers
  // `token` (and the tenant given). Gives the login's result.
  nlohmann::json zura_signed_in(const std::string& token = "z1", const std::string& login = "Boss",
                                const std::string& tenant_id = "zt");
  std::filesystem::path zura_session_path() const { return home.data_dir() / "zura-session.json"; }
  std::filesystem::path hires_path() const { return home.data_dir() / "zura-hires.json"; }
  nlohmann::json read_json(const std::filesystem::path& path);  // null when missing
  // The account key of the stored sign-in.
  std::string account_key();
  // A hired agent's entry of agents.json.
  static nlohmann::json hired_entry(const std::string& account, const std::string& service_id,
                                    const std::string& token);
  // An answer of the service.
  static FakeReply answer(int status, const nlohmann::json& body);

  std::unique_ptr<FakeBridge> service_;
  FakeBridge& service;
};

// The test clock of the client (Unix seconds), set by set_test_time.
void set_test_time(std::int64_t unix_seconds);

}  // namespace novra::test

namespace novra::zura {}

// The names every test of the client uses: `using namespace novra::zura_tests;`.
namespace novra::zura_tests {
using json = nlohmann::json;
using novra::test::FakeReply;
using novra::test::http_agent_entry;
using novra::test::RecordedRequest;
namespace zura = novra::zura;
namespace fs = std::filesystem;
}  // namespace novra::zura_tests
