// Agent list and turn commands.
#include "agents/registry.hpp"
#include "commands/records.hpp"
#include "commands/registry.hpp"

namespace novra::commands {

using AgentArg = model::Agent;
using Attachments = std::vector<model::Attachment>;
using OptAttachments = std::optional<Attachments>;

namespace {

// Every edit of the agent list answers the whole list after the change.
Reply agent_list_reply(const Result<std::vector<model::Agent>>& list) {
  if (!list) return fail(list.error());
  return JsonText{model::serialize_agent_list(*list)};
}

}  // namespace

std::vector<Command> agent_commands() {
  using enum Mode;
  return {
      row("add_agent", Sync, {"agent"}, [](AgentArg a) { return agent_list_reply(agents::add_agent(a)); }),
      row("chat_stream", Async, {"agentId", "text", "session", "topic", "attachments", "reqId", "clientMsgId"},
          [](App, Text, Text, OptText, OptText, OptAttachments, OptText, OptText) { return not_available(); }),
      row("chat_turn_result", Sync, {"reqId"}, [](Text) { return not_available(); }),
      row("clear_agents", Sync, {}, [] { return agent_list_reply(agents::clear_agents()); }),
      row("get_history", Sync, {"agentId", "topic"}, [](Text, OptText) { return not_available(); }),
      row("get_live_stream", Sync, {"agentId", "topic"}, [](Text, OptText) { return not_available(); }),
      row("interrupt_agent_turn", Async, {"agentId", "topic"}, [](Text, OptText) { return not_available(); }),
      row("list_agents", Sync, {}, [] { return agent_list_reply(agents::list_agents()); }),
      row("remove_agent", Sync, {"agentId"}, [](Text id) { return agent_list_reply(agents::remove_agent(id)); }),
      row("send_message", Async, {"agentId", "text", "attachments", "topic", "clientMsgId"},
          [](Text, Text, OptAttachments, OptText, OptText) { return not_available(); }),
      row("set_agent_setting", Async, {"agentId", "key", "value"},
          [](Text id, Text key, bool value) -> Reply {
            TRY_STATUS(agents::set_agent_setting(id, key, value));
            return json_null();
          }),
  };
}

}  // namespace novra::commands
