/*
 * Builds the application's command table once, on first use, by joining the family tables in a
 * fixed order and stamping each row with its family name. Keeps a name index over that table for
 * lookups.
 */
#include "commands/registry.hpp"

#include <unordered_map>

namespace novra::commands {

namespace {

void append(std::vector<Command>& all, std::vector<Command> family, std::string_view name) {
  for (auto& c : family) {
    c.family = std::string(name);
    all.push_back(std::move(c));
  }
}

}  // namespace

const std::vector<Command>& command_table() {
  // This static is built on the first call. A key count mismatch in any row aborts the process
  // here.
  static const std::vector<Command> table = [] {
    std::vector<Command> all;
    append(all, agent_commands(), "agents");
    append(all, agent_control_commands(), "agent-control");
    append(all, bridge_session_commands(), "bridge-session");
    append(all, bridge_conversation_commands(), "bridge-conversations");
    append(all, bridge_admin_commands(), "bridge-admin");
    append(all, file_commands(), "files");
    append(all, shell_commands(), "shell");
    append(all, host_phone_zura_commands(), "host-phone-zura");
    return all;
  }();
  return table;
}

const Command* find_command(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Command*> map;
    // emplace keeps the first row for a name, so a later duplicate name is never found. The
    // string_view keys and pointers refer into the static table, which is never changed after it
    // is built.
    for (const auto& c : command_table()) map.emplace(c.name, &c);
    return map;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace novra::commands
