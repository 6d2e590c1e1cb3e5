// Whether an agent is alive and what it last did, by connector kind: one
// script over SSH for an agent on another machine (run together with the
// machine's other agents, see status_rounds.hpp), the same script through
// /bin/sh for an agent on this computer, the health address for an "http"
// agent, a fixed answer for a demo agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/records.hpp"
#include "result.hpp"

namespace novra::agents {

// The command body: the status of the agent with this id.
Result<AgentStatus> agent_status(const std::string& agent_id);

// The status of an agent record (no registry lookup).
Result<AgentStatus> agent_status_of(const Agent& agent);

// What the remote status script printed.
struct RemoteStatusReport {
  std::string session;
  std::optional<std::uint32_t> run_pid;
  std::int64_t mt = 0;
  std::optional<std::string> model;
};
RemoteStatusReport parse_status_output(std::string_view output);

// The status record a report gives, at time `now` (Unix seconds): running
// ("active", with the session and pid), recent activity ("sleeping"), or
// "stopped". `machine` names where the agent runs (an SSH agent's
// destination); none means this computer, and the texts say so.
AgentStatus status_from_report(const RemoteStatusReport& report,
                               const std::optional<std::string>& machine, std::int64_t now);
// The same for an SSH agent on `machine`.
AgentStatus ssh_status_from_report(const RemoteStatusReport& report, const std::string& machine,
                                   std::int64_t now);

// The health address of an "http" agent: scheme and authority of its url
// plus "/healthz" (or the url without trailing "/" when it has no scheme).
std::string health_url(std::string_view url);


}  // namespace novra::agents
