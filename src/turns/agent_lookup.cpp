/*
 * Looks agents up in the agent registry. `find_turn_agent` reduces the id to its base with
 * `base_agent_id` and returns the first agent whose id matches.
 */
#include "turns/agent_lookup.hpp"

#include "agents/registry.hpp"
#include "turns/history.hpp"

namespace novra::turns {

Result<std::vector<Agent>> list_turn_agents() { return agents::list_agents(); }

Result<Agent> find_turn_agent(std::string_view agent_id) {
  auto agents = TRY(list_turn_agents());
  std::string base = base_agent_id(agent_id);
  for (auto& a : agents)
    if (a.id == base) return std::move(a);
  return fail("Агент '" + base + "' не найден");
}

}  // namespace novra::turns
