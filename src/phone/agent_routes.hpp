// The read-only routes of the phone API: the agent list, one agent's status
// and one agent's chat history. A phone may read every agent; the mobile
// send settings restrict only sending.
#pragma once

#include <string>
#include <vector>

#include "model/agent.hpp"
#include "phone/api_request.hpp"
#include "result.hpp"

namespace novra::phone {

// agents.json as it stands (an empty list when missing or blank). Errors:
// the data folder's text, "Чтение agents.json: {}", "Разбор agents.json: {}".
Result<std::vector<model::Agent>> api_read_agents();

// GET /api/agents: every agent in file order as
// {"connectorKind","id","model","name","role","status"}.
ApiAnswer api_list_agents();
// GET /api/agents/{id}/status: the agent's status in the phone form.
ApiAnswer api_agent_status(const std::string& id);
// GET /api/agents/{id}/history: every message of the history kept under the
// id, oldest first, in the phone form. The id is used as sent (no
// percent-decoding); the agent need not exist.
ApiAnswer api_history(const std::string& id);

}  // namespace novra::phone
