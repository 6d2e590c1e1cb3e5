#include "turns/agent_lookup.hpp"

#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "turns/history.hpp"
#include "turns/record_json.hpp"

namespace novra::turns {

Result<std::vector<Agent>> list_turn_agents() {
  auto dir = TRY(data_dir());
  auto text = read_state_file(dir / "agents.json");
  if (!text) return fail("Не удалось прочитать agents.json: " + text.error());
  if (!*text) return std::vector<Agent>{};
  if (!is_valid_utf8(**text)) return fail("Не удалось прочитать agents.json: stream did not contain valid UTF-8");
  auto agents = read_agents_text(**text);
  if (!agents) return fail("Не удалось разобрать agents.json: " + agents.error());
  return agents;
}

Result<Agent> find_turn_agent(std::string_view agent_id) {
  auto agents = TRY(list_turn_agents());
  std::string base = base_agent_id(agent_id);
  for (auto& a : agents)
    if (a.id == base) return std::move(a);
  return fail("Агент '" + base + "' не найден");
}

}  // namespace novra::turns
