/*
 * Sets up the hire service tests: a second fake bridge serves TLS under the service's host name,
 * and the HTTP client is mapped to its port and trusts its CA. The client's hooks are installed
 * and a shared test clock replaces the client's clock. The destructor stops the fake and clears
 * the agents save filter, the clock and the replaced tokens. Helpers sign in through the real
 * login and read the client's JSON files.
 */
#include "zura_env.hpp"

#include <atomic>

#include "agents/registry.hpp"
#include "http/client.hpp"
#include "zura/account.hpp"
#include "zura/clock.hpp"
#include "zura/install.hpp"
#include "zura/session.hpp"

namespace novra::test {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Holds the clock value that set_test_time writes and test_now reads; it is atomic so access from
// more than one thread is defined.
std::atomic<std::int64_t> g_test_time{1'700'000'000};
std::int64_t test_now() { return g_test_time.load(); }

std::unique_ptr<FakeBridge> make_service(const TempHome& home) {
  // Made before the fake is built, because the fake is handed this directory as its tls_dir.
  fs::create_directories(home.path() / "tls-zura");
  return std::make_unique<FakeBridge>(
      FakeBridge::Options{.tls = true, .tls_names = {"zura.novra.app"}, .tls_dir = (home.path() / "tls-zura").string()});
}

}  // namespace

void set_test_time(std::int64_t unix_seconds) { g_test_time = unix_seconds; }

// service_ is declared before service, so the reference binds to an already built fake.
ZuraEnv::ZuraEnv() : service_(make_service(home)), service(*service_) {
  novra::http::test_hooks::map_host("zura.novra.app", 443, service.port());
  novra::http::test_hooks::set_extra_ca(service.ca_file());
  zura::install_client();
  zura::forget_replaced_tokens();
  // The clock is global, so it is reset here to keep one test's set_test_time out of the next.
  g_test_time = 1'700'000'000;
  zura::set_clock(&test_now);
}

ZuraEnv::~ZuraEnv() {
  service.stop();
  agents::set_agents_save_filter({});
  zura::set_clock(nullptr);
  zura::forget_replaced_tokens();
}

void ZuraEnv::novra_signed_in(const std::string& login, const std::string& tenant) {
  write_session(session_on(bridge.base_url(), "s1", login, tenant));
}

json ZuraEnv::zura_signed_in(const std::string& token, const std::string& login, const std::string& tenant_id) {
  service.route("POST", "/auth/login",
                answer(200, {{"sessionToken", token},
                             {"refreshToken", "r-" + token},
                             {"expiresAt", "2030-01-01T00:00:00Z"},
                             {"tenant", {{"id", tenant_id}, {"name", "Студия"}}}}));
  // If the login fails, the EXPECT records the error and the helper returns null JSON.
  auto result = zura::login(login, "pa55-секрет");
  EXPECT_TRUE(result) << result.error();
  return result ? *result : json();
}

json ZuraEnv::read_json(const fs::path& path) {
  // A missing file gives null, which account_key turns into an empty string.
  if (!fs::exists(path)) return nullptr;
  return json::parse(read_file(path));
}

std::string ZuraEnv::account_key() {
  json session = read_json(zura_session_path());
  return session.is_null() ? std::string() : zura::account_label(session);
}

json ZuraEnv::hired_entry(const std::string& account, const std::string& service_id, const std::string& token) {
  return http_agent_entry(zura::agent_id(account, service_id),
                          "https://zura.novra.app/api/agents/" + service_id + "/send", token);
}

FakeReply ZuraEnv::answer(int status, const json& body) { return FakeReply{.status = status, .body = body.dump()}; }

}  // namespace novra::test
