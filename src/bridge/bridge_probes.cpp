#include "bridge/bridge_probes.hpp"

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/password_login.hpp"
#include "bridge/shared_clients.hpp"
#include "shell/app_log.hpp"

namespace novra::bridge {

using json = nlohmann::json;

Status bridge_ping() {
  std::string address = TRY(load_bridge_profile_url());
  http::Request r = bridge_get(address + "/");
  r.timeout = std::chrono::seconds(6);
  auto out = http_agent().send(r);
  if (out) return {};
  if (auto text = entrance_failover(out.error(), address)) return fail(*text);
  return fail("bridge unreachable: " + out.error().message);
}

Result<json> bridge_auth_me() {
  OperationScope scope;
  BridgeAddressToken session = TRY(load_bridge_session());
  if (scope.generation() != current_account_generation()) {
    app_log("chat", "операция прежнего аккаунта остановлена до запроса к мосту");
    return fail(kAccountChangedText);
  }
  return bridge_call_status_body("GET", session.bridge_url + "/auth/me", std::nullopt);
}

}  // namespace novra::bridge
