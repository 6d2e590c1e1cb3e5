// The command table: every command the windows may call, with how it runs,
// its parameters in order and its body. The table is fixed for the life of
// the process; adding a command means adding one row to its family's file.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/binding.hpp"

namespace novra::commands {

enum class Mode {
  Sync,        // runs inside the call, in arrival order with the other sync calls
  Async,       // runs as a task; its arguments are read when the task starts
  InDispatcher,  // synchronous, handled by the dispatcher itself
};

struct Command {
  std::string name;
  Mode mode = Mode::Sync;
  std::string family;               // "agents", "bridge-session", ...
  std::vector<ParamInfo> params;    // in parameter order
  Invoker invoke;                   // reads the arguments and runs the body
};

// One row: `keys` names the keyed parameters of `body` in order (the
// application handle and the whole request take no key).
template <class F>
Command row(std::string_view name, Mode mode, std::vector<std::string> keys, F body) {
  using Args = typename Signature<F>::Args;
  Command c;
  c.name = std::string(name);
  c.mode = mode;
  c.params = describe_params(keys, static_cast<Args*>(nullptr));
  std::size_t keyed = 0;
  for (const auto& p : c.params) keyed += p.kind == ParamKind::Keyed;
  if (keyed != keys.size()) {
    std::fprintf(stderr, "command %s: %zu keys for %zu keyed parameters\n", c.name.c_str(),
                 keys.size(), keyed);
    std::abort();
  }
  c.invoke = make_invoker(std::move(body), keys, static_cast<Args*>(nullptr));
  return c;
}

// The application's 143 commands.
const std::vector<Command>& command_table();
// The row of `name` (exact, case-sensitive, whole name), or null.
const Command* find_command(std::string_view name);

// Family tables, one per file; `command_table` joins them.
std::vector<Command> agent_commands();
std::vector<Command> bridge_session_commands();
std::vector<Command> bridge_conversation_commands();
std::vector<Command> bridge_admin_commands();
std::vector<Command> file_commands();
std::vector<Command> shell_commands();
std::vector<Command> host_phone_zura_commands();
std::vector<Command> agent_control_commands();

}  // namespace novra::commands
