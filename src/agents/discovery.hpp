// Finding installations of the assistant that the user could add as agents:
// configuration folders whose names begin with ".claude" in the profile
// folder of this computer, or of another machine over SSH.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/records.hpp"
#include "result.hpp"

namespace novra::agents {

// The command body: this computer when `target` is absent, else the machine
// of the target over SSH. The local scan never fails.
Result<std::vector<DiscoveredAgent>> discover_agents(const std::optional<SshTarget>& target);

// The scan of this computer's profile folder, sorted by name.
std::vector<DiscoveredAgent> discover_local_agents();

// The agent name a configuration folder implies: ".claude-work" → "work",
// ".claude" → "claude", otherwise the last component without leading dots.
std::string discovered_agent_name(std::string_view path);

// Adds a folder to `list` unless the same folder (trailing "/" ignored) is
// already in `seen`.
void push_unique_dir(const std::string& path, std::set<std::string>& seen,
                     std::vector<std::string>& list);

// The role a CLAUDE.md text implies: its first line with something besides
// white space and leading "#", cut to 80 characters.
std::optional<std::string> role_from_claude_md(std::string_view text);

// --- over SSH ---

// Runs the discovery script on the target's machine (20 s limit).
Result<std::vector<DiscoveredAgent>> discover_over_ssh(const SshTarget& target);

// Turns the script's output into records (folder blocks first, then running
// processes whose folder had no block).
std::vector<DiscoveredAgent> parse_ssh_output(std::string_view output, const SshTarget& target,
                                              const std::string& destination);

// The user-facing cause of a failed connection from ssh's error output.
std::string ssh_failure_cause(std::string_view err);

// Both texts have the same last path component ("/" and "\" separate).
bool same_file_name(std::string_view a, std::string_view b);

}  // namespace novra::agents
