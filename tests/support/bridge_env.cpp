/*
 * Sets up and tears down the shared state that bridge tests depend on. The HTTP client's test
 * hooks, the entrance state, the neighbours and the refused tokens are reset around each test, and
 * the client is kept on loopback. Helpers read and write session.json and agents.json in the
 * temporary home and build session and agent JSON. On first request, two TLS FakeBridge servers
 * are started, which the client reaches under the entrance host names through a shared CA bundle
 * and a host-to-port mapping.
 */
#include "support/bridge_env.hpp"

#include <fstream>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/session_refresh.hpp"
#include "http/client.hpp"
#include "model/agent.hpp"

namespace novra::test {

namespace fs = std::filesystem;
namespace nb = novra::bridge;
using json = nlohmann::json;

BridgeEnvTest::BridgeEnvTest() {
  novra::http::test_hooks::reset();
  novra::http::test_hooks::set_loopback_only(true);
  nb::entrance_testing::reset();
  nb::set_neighbours({});
  nb::testing_forget_refused_tokens();
}

// The servers are stopped and released before the hooks are cleared. Hooks, entrance state and
// neighbours are then reset again, so the next test starts from the same state whatever this one
// changed.
BridgeEnvTest::~BridgeEnvTest() {
  bridge.stop();
  entrances_.main.reset();
  entrances_.reserve.reset();
  novra::http::test_hooks::reset();
  nb::entrance_testing::reset();
  nb::set_neighbours({});
}

void BridgeEnvTest::write_session(const json& session) {
  write_file(home.data_dir() / "session.json", session.dump(2));
}

json BridgeEnvTest::read_session() {
  auto path = home.data_dir() / "session.json";
  // A missing file reads as JSON null; an existing one is handed to json::parse as it stands.
  if (!fs::exists(path)) return nullptr;
  return json::parse(read_file(path));
}

void BridgeEnvTest::write_agents(const json& list) { write_file(home.data_dir() / "agents.json", list.dump(2)); }

json BridgeEnvTest::read_agents() {
  auto path = home.data_dir() / "agents.json";
  if (!fs::exists(path)) return nullptr;
  return json::parse(read_file(path));
}

std::string BridgeEnvTest::log_text() { return read_file(home.data_dir() / "logs" / "app.log"); }

// For example, session_on(url, "t") gives sessionToken "t", refreshToken "r-t", login "anna",
// tenant id "t1" and no expiry.
json BridgeEnvTest::session_on(const std::string& base, const std::string& token, const std::string& login,
                               const std::string& tenant) {
  return {{"bridgeUrl", base},   {"sessionToken", token}, {"refreshToken", "r-" + token},
          {"login", login},      {"expiresAt", nullptr},  {"tenant", {{"id", tenant}}}};
}

EntranceFakes& BridgeEnvTest::entrances() {
  // The pair is made once per test, and later calls return the same two servers.
  if (entrances_.main) return entrances_;
  auto main_host = std::string(nb::kMainEntrance).substr(8);
  auto reserve = std::string(nb::kReserveEntrance).substr(8);
  auto reserve_host = reserve.substr(0, reserve.find(':'));
  fs::create_directories(home.path() / "tls-main");
  fs::create_directories(home.path() / "tls-reserve");
  entrances_.main = std::make_unique<FakeBridge>(
      FakeBridge::Options{.tls = true, .tls_names = {main_host}, .tls_dir = (home.path() / "tls-main").string()});
  entrances_.reserve = std::make_unique<FakeBridge>(
      FakeBridge::Options{.tls = true, .tls_names = {reserve_host}, .tls_dir = (home.path() / "tls-reserve").string()});
  auto bundle = home.path() / "test-cas.pem";
  // One bundle holding both servers' CA files lets the client verify either entrance.
  write_file(bundle, read_file(entrances_.main->ca_file()) + read_file(entrances_.reserve->ca_file()));
  novra::http::test_hooks::set_extra_ca(bundle.string());
  // Connections to the main host on 443 and the reserve host on 9443 are sent to the servers'
  // loopback ports.
  novra::http::test_hooks::map_host(main_host, 443, entrances_.main->port());
  novra::http::test_hooks::map_host(reserve_host, 9443, entrances_.reserve->port());
  return entrances_;
}

json agent_entry(const std::string& id, const std::string& kind, const std::optional<std::string>& url,
                 const std::optional<std::string>& token) {
  novra::model::Agent a;
  a.id = id;
  a.name = id;
  a.model = "sonnet";
  a.status = "idle";
  a.avatarInitial = "A";
  a.color = "#000000";
  a.connector.kind = kind;
  a.connector.url = url;
  a.connector.token = token;
  // Going through serialize_agent gives the same field names and layout the model code writes.
  // Only id, kind, url and token vary; the other fields are fixed.
  return json::parse(novra::model::serialize_agent(a));
}

json http_agent_entry(const std::string& id, const std::string& url, const std::string& token) {
  return agent_entry(id, "http", url, token);
}

}  // namespace novra::test
