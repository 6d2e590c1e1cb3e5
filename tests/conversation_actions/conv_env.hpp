// Shared set-up of the conversation tests: a signed-in session on the fake
// bridge, a bridge agent in agents.json, and a stand-in for the ZURA client
// that records the route it is asked to install and clear.
#pragma once

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/neighbours.hpp"
#include "result.hpp"
#include "support/bridge_env.hpp"

namespace novra::test {

class ConversationEnv : public BridgeEnvTest {
 protected:
  std::string url(const std::string& path) const { return bridge.base_url() + path; }
  void signed_in(const std::string& token = "s1") { write_session(session_on(bridge.base_url(), token)); }
  // The bridge agent `id` with its send endpoint on the fake bridge.
  nlohmann::json bridge_agent(const std::string& id, const std::string& token = "s1") const {
    return http_agent_entry(id, url("/api/agents/" + id + "/send"), token);
  }
  // A ZURA client on `zura_base` whose hired agents are the ids beginning
  // with "zura~"; the route carries "hire-token".
  void zura_on(const std::string& zura_base) {
    auto* self = this;
    bridge::update_neighbours([self, zura_base](bridge::Neighbours& n) {
      n.zura_base_url = [zura_base] { return zura_base; };
      n.zura_is_service_url = [zura_base](std::string_view u) {
        return u == zura_base || (u.starts_with(zura_base) && u.size() > zura_base.size() && u[zura_base.size()] == '/');
      };
      n.zura_is_hired_agent_id = [self](const std::string& id) {
        if (!id.starts_with("zura~")) return false;
        ++self->routes_set;
        self->route_open = true;
        return true;
      };
      n.zura_route_clear = [self] {
        ++self->routes_cleared;
        self->route_open = false;
      };
      n.zura_session_token_for_route = [self]() -> Result<std::string> {
        if (!self->route_open) return fail("Войдите в ZURA");
        return std::string("hire-token");
      };
    });
  }
  std::atomic<int> routes_set{0}, routes_cleared{0};
  std::atomic<bool> route_open{false};
};

}  // namespace novra::test
