// Agent status, control and discovery commands.
#include "agents/control.hpp"
#include "agents/discovery.hpp"
#include "agents/session_actions.hpp"
#include "agents/status.hpp"
#include "commands/records.hpp"
#include "commands/registry.hpp"
#include "turns/history.hpp"

namespace novra::commands {

using SshTargetArg = model::SshTarget;

namespace {

// Turns a text result into a JSON string value, or turns its error into the call's failure.
Reply text_reply(const Result<std::string>& text) {
  if (!text) return fail(text.error());
  return json_text(Json(*text));
}

}  // namespace

std::vector<Command> agent_control_commands() {
  using enum Mode;
  return {
      row("agent_control", Sync, {"agentId", "action"},
          [](Text id, Text action) { return text_reply(agents::agent_control(id, action, turns::load_history)); }),
      row("agent_control_real", Async, {"agentId", "action", "confirm"},
          [](App app, Text id, Text action, bool confirm) {
            // App takes no key, so three keys cover the three keyed parameters id, action and
            // confirm. row aborts when the two counts differ.
            return text_reply(agents::agent_control_real(app, id, action, confirm));
          }),
      row("agent_status", Async, {"agentId"},
          [](Text id) -> Reply {
            auto status = TRY(agents::agent_status(id));
            // The model's serializer produces the status text, which goes out as JSON text rather
            // than being quoted again.
            return JsonText{model::serialize_agent_status(status)};
          }),
      row("discover_agents", Async, {"target"},
          [](std::optional<SshTargetArg> target) -> Reply {
            // target is a std::optional whose value is read through RecordArg<SshTarget>, the
            // model's strict reader.
            auto found = TRY(agents::discover_agents(target));
            return JsonText{model::serialize_discovered_agent_list(found)};
          }),
  };
}

}  // namespace novra::commands
