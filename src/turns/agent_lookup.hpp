// Finding the agent of a turn in agents.json.
#pragma once

#include <string_view>
#include <vector>

#include "result.hpp"
#include "turns/records.hpp"

namespace novra::turns {

// The agents of agents.json in file order (empty when the file is missing).
// Errors: "Не удалось прочитать agents.json: {}", "Не удалось разобрать
// agents.json: {}".
Result<std::vector<Agent>> list_turn_agents();

// The agent whose id equals the base id of `agent_id` (first match), or
// "Агент '{}' не найден" with the base id.
Result<Agent> find_turn_agent(std::string_view agent_id);

}  // namespace novra::turns
