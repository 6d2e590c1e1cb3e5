/*
 * Renames an agent on the bridge and then in agents.json. The trimmed name is sent by PATCH to the
 * agent's base address on the bridge, and confirmed_name takes the name the answer gives, or the
 * asked one. Only then is the list reloaded under the agent-list lock, the agent renamed and its
 * initial reset, and the list saved and returned.
 */
#include "office/rename.hpp"

#include <nlohmann/json.hpp>

#include "agents/registry.hpp"
#include "bridge/agent_base.hpp"
#include "bridge/bridge_requests.hpp"
#include "model/collections.hpp"
#include "model/unicode.hpp"

namespace novra::office {

using json = nlohmann::json;

namespace {

// The name the bridge confirms, when its answer names one.
std::string confirmed_name(const json& answer, const std::string& asked) {
  // {"agent": {"name": " Nova "}} gives "Nova"; a blank name, a missing agent object or a
  // non-object answer gives the asked name.
  if (answer.is_object()) {
    auto agent = answer.find("agent");
    if (agent != answer.end() && agent->is_object()) {
      auto name = agent->find("name");
      if (name != agent->end() && name->is_string()) {
        std::string trimmed(model::trim_unicode(name->get<std::string>()));
        if (!trimmed.empty()) return trimmed;
      }
    }
  }
  return asked;
}

}  // namespace

Result<std::vector<model::Agent>> bridge_rename_agent(const std::string& agent_id, const std::string& name) {
  std::string asked(model::trim_unicode(name));
  if (asked.empty()) return fail("Имя не может быть пустым");
  bridge::AgentBase base = TRY(bridge::bridge_agent_base(agent_id));
  json answer = TRY(bridge::bridge_json_call("PATCH", base.base, json{{"name", asked}}, false));
  std::string final_name = confirmed_name(answer, asked);

  std::lock_guard lock(agents::agents_lock());
  auto list = TRY(agents::list_agents());
  model::Agent* agent = model::find_agent_in_list(list, agent_id);
  if (!agent) return fail("Агент '" + agent_id + "' не найден");
  agent->name = final_name;
  agent->avatarInitial = model::upper_first(model::first_chars(final_name, 1));
  TRY_STATUS(agents::save_agents(list));
  return list;
}

}  // namespace novra::office
