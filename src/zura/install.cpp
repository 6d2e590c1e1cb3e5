/*
 * Gives the bridge's neighbour table this client's functions, the base URL among them as a lambda
 * returning kApiBase, and makes filter_agents_on_save the agent registry's save filter.
 */
#include "zura/install.hpp"

#include "agents/registry.hpp"
#include "bridge/neighbours.hpp"
#include "zura/hired_agents.hpp"
#include "zura/route.hpp"
#include "zura/service.hpp"
#include "zura/session.hpp"

namespace novra::zura {

void install_client() {
  bridge::update_neighbours([](bridge::Neighbours& n) {
    n.zura_is_service_url = is_service_url;
    n.zura_session_token_for_route = session_token_for_route;
    n.zura_refresh_session = refresh_session;
    n.zura_erase_after_novra_change = erase_after_novra_change;
    n.zura_is_hired_agent_id = is_hired_agent_id;
    n.zura_route_clear = route_clear;
    n.zura_base_url = [] { return std::string(kApiBase); };
  });
  // From here on, every write of save_agents passes through filter_agents_on_save.
  agents::set_agents_save_filter(filter_agents_on_save);
}

}  // namespace novra::zura
