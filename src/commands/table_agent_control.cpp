// Agent status, control and discovery commands.
#include "agents/control.hpp"
#include "agents/discovery.hpp"
#include "agents/session_actions.hpp"
#include "agents/status.hpp"
#include "commands/records.hpp"
#include "commands/registry.hpp"
#include "model/file_stems.hpp"
#include "model/message.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"

namespace novra::commands {

using SshTargetArg = model::SshTarget;

namespace {

Reply text_reply(const Result<std::string>& text) {
  if (!text) return fail(text.error());
  return json_text(Json(*text));
}

// The conversation history for the "logs" action of agent_control.
// TODO(turns): hand over the history store's load_history once it is part of
// the build; this reads the same file without its lock.
Result<std::vector<model::Message>> read_history(std::string_view key) {
  auto dir = TRY(data_dir());
  auto bytes = read_state_file(dir / "history" / (model::file_stem_for_key(key) + ".json"));
  if (!bytes) return fail("Чтение истории: " + bytes.error());
  if (!*bytes) return std::vector<model::Message>{};
  auto list = model::read_message_list(**bytes);
  if (!list) return fail("Разбор истории: " + list.error());
  return list;
}

}  // namespace

std::vector<Command> agent_control_commands() {
  using enum Mode;
  return {
      row("agent_control", Sync, {"agentId", "action"},
          [](Text id, Text action) { return text_reply(agents::agent_control(id, action, read_history)); }),
      row("agent_control_real", Async, {"agentId", "action", "confirm"},
          [](App app, Text id, Text action, bool confirm) {
            return text_reply(agents::agent_control_real(app, id, action, confirm));
          }),
      row("agent_status", Async, {"agentId"},
          [](Text id) -> Reply {
            auto status = TRY(agents::agent_status(id));
            return JsonText{model::serialize_agent_status(status)};
          }),
      row("discover_agents", Async, {"target"},
          [](std::optional<SshTargetArg> target) -> Reply {
            auto found = TRY(agents::discover_agents(target));
            return JsonText{model::serialize_discovered_agent_list(found)};
          }),
  };
}

}  // namespace novra::commands
