// Agent list and turn commands.
#include "commands/records.hpp"
#include "commands/registry.hpp"

namespace novra::commands {

using AgentArg = model::Agent;
using Attachments = std::vector<model::Attachment>;
using OptAttachments = std::optional<Attachments>;

std::vector<Command> agent_commands() {
  using enum Mode;
  return {
      row("add_agent", Sync, {"agent"}, [](AgentArg) { return not_available(); }),
      row("chat_stream", Async, {"agentId", "text", "session", "topic", "attachments", "reqId", "clientMsgId"},
          [](App, Text, Text, OptText, OptText, OptAttachments, OptText, OptText) { return not_available(); }),
      row("chat_turn_result", Sync, {"reqId"}, [](Text) { return not_available(); }),
      row("clear_agents", Sync, {}, [] { return not_available(); }),
      row("get_history", Sync, {"agentId", "topic"}, [](Text, OptText) { return not_available(); }),
      row("get_live_stream", Sync, {"agentId", "topic"}, [](Text, OptText) { return not_available(); }),
      row("interrupt_agent_turn", Async, {"agentId", "topic"}, [](Text, OptText) { return not_available(); }),
      row("list_agents", Sync, {}, [] { return not_available(); }),
      row("remove_agent", Sync, {"agentId"}, [](Text) { return not_available(); }),
      row("send_message", Async, {"agentId", "text", "attachments", "topic", "clientMsgId"},
          [](Text, Text, OptAttachments, OptText, OptText) { return not_available(); }),
      row("set_agent_setting", Async, {"agentId", "key", "value"}, [](Text, Text, bool) { return not_available(); }),
  };
}

}  // namespace novra::commands
