// Agent list and turn commands.
#include "agents/registry.hpp"
#include "commands/records.hpp"
#include "commands/registry.hpp"
#include "turns/interrupt.hpp"
#include "turns/live_state.hpp"
#include "turns/one_shot.hpp"
#include "turns/record_json.hpp"
#include "turns/chat_commands.hpp"
#include "turns/runner.hpp"
#include "turns/turn_events.hpp"

namespace novra::commands {

using AgentArg = model::Agent;
using Attachments = std::vector<model::Attachment>;
using OptAttachments = std::optional<Attachments>;

namespace {

// Quotes a plain text result as a JSON string through turns::json_string. raw_reply is different:
// its text is already JSON and is passed through unchanged.
Reply text_reply(Result<std::string> r) {
  if (!r) return fail(r.error());
  return JsonText{turns::json_string(*r)};
}

// For results whose text is already JSON: the text is moved into the reply without being parsed or
// quoted.
Reply raw_reply(Result<std::string> r) {
  if (!r) return fail(r.error());
  return JsonText{std::move(*r)};
}

// Every edit of the agent list answers the whole list after the change.
Reply agent_list_reply(const Result<std::vector<model::Agent>>& list) {
  // On failure only the error is forwarded. On success the model's list writer produces the whole
  // list, keeping its key order.
  if (!list) return fail(list.error());
  return JsonText{model::serialize_agent_list(*list)};
}

}  // namespace

std::vector<Command> agent_commands() {
  using enum Mode;
  // Each key list matches the lambda's keyed parameters one for one and in order. App takes no
  // key, so chat_stream has seven keys for the seven parameters after App, and clear_agents and
  // list_agents have an empty list.
  return {
      row("add_agent", Sync, {"agent"}, [](AgentArg a) { return agent_list_reply(agents::add_agent(a)); }),
      // The connect dialog's check: what adding the agent would refuse,
      // with nothing stored.
      row("check_agent", Sync, {"agent"}, [](AgentArg a) -> Reply {
        // The answer carries no data: JSON null when the check passes, the refusal as the error
        // otherwise.
        TRY_STATUS(agents::check_agent(a));
        return json_null();
      }),
      row("chat_stream", Async, {"agentId", "text", "session", "topic", "attachments", "reqId", "clientMsgId"},
          [](App app, Text agent_id, Text text, OptText session, OptText topic, OptAttachments attachments,
             OptText req_id, OptText client_msg_id) {
            // The seven values are moved, in key order, into the braced request passed to
            // turns::chat_stream. Its text result is then quoted as a JSON string.
            return text_reply(turns::chat_stream(
                app, {std::move(agent_id), std::move(text), std::move(session), std::move(topic),
                      std::move(attachments), std::move(req_id), std::move(client_msg_id)}));
          }),
      row("chat_turn_result", Sync, {"reqId"}, [](Text req_id) -> Reply {
        // When nothing is kept for reqId, the answer is JSON null and not an error.
        auto kept = turns::chat_turn_result(req_id);
        return kept ? JsonText{turns::chat_done_json(*kept)} : json_null();
      }),
      row("clear_agents", Sync, {}, [] { return agent_list_reply(agents::clear_agents()); }),
      row("get_history", Sync, {"agentId", "topic"},
          [](Text agent_id, OptText topic) { return raw_reply(turns::get_history(agent_id, topic)); }),
      row("get_live_stream", Sync, {"agentId", "topic"},
          [](Text agent_id, OptText topic) -> Reply { return JsonText{turns::get_live_stream(agent_id, topic)}; }),
      row("interrupt_agent_turn", Async, {"agentId", "topic"}, [](Text agent_id, OptText topic) -> Reply {
        // The interrupt result is a record, not text, so it is written by interrupt_result_json
        // instead of text_reply or raw_reply.
        auto result = turns::interrupt_agent_turn(agent_id, topic);
        if (!result) return fail(result.error());
        return JsonText{turns::interrupt_result_json(*result)};
      }),
      row("list_agents", Sync, {}, [] { return raw_reply(agents::list_agents_json()); }),
      row("remove_agent", Sync, {"agentId"}, [](Text id) { return agent_list_reply(agents::remove_agent(id)); }),
      row("send_message", Async, {"agentId", "text", "attachments", "topic", "clientMsgId"},
          [](Text agent_id, Text text, OptAttachments attachments, OptText topic, OptText client_msg_id) {
            // attachments is moved because this call is its only user. send_message's text is
            // already JSON and goes out raw.
            return raw_reply(turns::send_message(agent_id, text, std::move(attachments), topic, client_msg_id));
          }),
      row("set_agent_setting", Async, {"agentId", "key", "value"},
          [](Text id, Text key, bool value) -> Reply {
            // Like check_agent, this answers JSON null on success, so the caller learns only
            // whether the setting was applied.
            TRY_STATUS(agents::set_agent_setting(id, key, value));
            return json_null();
          }),
  };
}

}  // namespace novra::commands
