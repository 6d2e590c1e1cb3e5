/*
 * Serves the phone's read-only agent routes. agents.json is read from the data folder and turned
 * into summaries or statuses. The results are written as answers with api_response_json, and every
 * failure becomes a 500 carrying its cause.
 */
#include "phone/agent_routes.hpp"

#include <nlohmann/json.hpp>

#include "agents/status.hpp"
#include "model/collections.hpp"
#include "model/message.hpp"
#include "model/result_records.hpp"
#include "model/unicode.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "turns/history.hpp"

namespace novra::phone {

Result<std::vector<model::Agent>> api_read_agents() {
  auto dir = TRY(ensure_app_data_dir());
  auto text = read_state_file(dir / "agents.json");
  if (!text) return fail("Чтение agents.json: " + text.error());
  // A missing file (no text) or a file of only whitespace gives an empty list rather than a parse
  // error.
  if (!*text || model::is_blank(**text)) return std::vector<model::Agent>{};
  auto agents = model::read_agent_list(**text);
  if (!agents) return fail("Разбор agents.json: " + agents.error());
  return agents;
}

ApiAnswer api_list_agents() {
  auto agents = api_read_agents();
  if (!agents) return api_error(500, agents.error());
  return api_response_json(200, model::serialize_agent_summary_list(model::collect_agent_summaries(*agents)));
}

ApiAnswer api_agent_status(const std::string& id) {
  auto status = agents::agent_status(id);
  if (!status) return api_error(500, status.error());
  return api_response_json(200, model::serialize_agent_status_api(*status));
}

ApiAnswer api_history(const std::string& id) {
  auto messages = turns::load_history(id);
  if (!messages) return api_error(500, messages.error());
  // Written message by message: a long history never exists a second time
  // as one tree of JSON values.
  std::string body = "[";
  for (std::size_t i = 0; i < messages->size(); ++i) {
    if (i) body += ',';
    // Each message is written on its own; one that cannot be written strictly becomes "{}" in its
    // place, and an empty history gives "[]".
    ApiAnswer one = api_response_json(200, model::serialize_message_api((*messages)[i]));
    body += one.body;
  }
  body += ']';
  return {200, std::move(body)};
}

}  // namespace novra::phone
