// The hire service's agents in the application's agent list: the template
// catalogue, the mirror of the hired agents into agents.json (as "http"
// agents whose conversations go to the service), the filter every write of
// agents.json passes through, and the end of the sign-in when the NOVRA
// person signs out or changes.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/agent.hpp"
#include "result.hpp"

namespace novra::zura {

// The service's agent templates with a non-blank "key" and "title", as they
// came; browsable without a sign-in.
Result<nlohmann::json> catalog();

// Fetches the signed-in account's hired agents and puts them in place of
// every ZURA agent of agents.json: the mirrored agents, or [] when there is
// no sign-in or it changed meanwhile (nothing written then).
Result<std::vector<model::Agent>> fetch_agents();

// One item of the service's list as an agent of agents.json; none for an
// item without a usable id. Settings and unread count come from `existing`.
std::optional<model::Agent> agent_from_json(const nlohmann::json& item, const std::string& account_key,
                                            const std::string& token, const std::vector<model::Agent>& existing);

// Replaces the ZURA agents of agents.json with `mirrored`. A list that
// exists but cannot be read is reported and left as it is.
Status merge_agents(const std::vector<model::Agent>& mirrored);

// What save_agents writes: the list without the ZURA agents that do not
// belong to the current sign-in (a list without ZURA agents is given back
// without reading the sign-in).
Result<std::vector<model::Agent>> filter_agents_on_save(const std::vector<model::Agent>& agents);

// The NOVRA person signed out or changed: tells the service in the
// background and erases the sign-in with its agents at once.
void erase_after_novra_change();

}  // namespace novra::zura
