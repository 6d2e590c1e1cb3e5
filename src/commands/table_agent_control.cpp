// Agent status, control and discovery commands.
#include "commands/records.hpp"
#include "commands/registry.hpp"

namespace novra::commands {

using SshTargetArg = model::SshTarget;

std::vector<Command> agent_control_commands() {
  using enum Mode;
  return {
      row("agent_control", Sync, {"agentId", "action"}, [](Text, Text) { return not_available(); }),
      row("agent_control_real", Async, {"agentId", "action", "confirm"},
          [](Text, Text, bool) { return not_available(); }),
      row("agent_status", Async, {"agentId"}, [](Text) { return not_available(); }),
      row("discover_agents", Async, {"target"}, [](std::optional<SshTargetArg>) { return not_available(); }),
  };
}

}  // namespace novra::commands
