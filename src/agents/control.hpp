// The control buttons of an agent: start, stop, restart, logs, open folder
// and a one-line health report. Agents are controlled with one script per
// action: over SSH on another machine, through /bin/sh for an agent on this
// computer (the same scripts, markers and rules). Stopping kills a tmux
// session only when it is proven to run the agent's configuration folder.
// Demo agents answer with fixed texts; only local agents have a folder to open.
#pragma once

#include <string>

#include "agents/records.hpp"
#include "result.hpp"

namespace novra::platform {
class Shell;
}

namespace novra::agents {

// The command body. Outcomes that are not failures of the call (not
// running, a stop skipped for safety, no logs) are successful texts.
Result<std::string> agent_control_real(platform::Shell& shell, const std::string& agent_id,
                                       const std::string& action, bool confirm);

// The same for an agent record already looked up.
Result<std::string> control_agent(platform::Shell& shell, const Agent& agent,
                                  const std::string& action, bool confirm);

Result<std::string> control_start_agent(const Agent& agent);
Result<std::string> control_stop_agent(const Agent& agent);
Result<std::string> control_agent_logs(const Agent& agent);
Result<std::string> control_open_folder(platform::Shell& shell, const Agent& agent);

// "file://" URI of an absolute path, percent-encoded.
std::string file_uri(const std::string& absolute_path);

}  // namespace novra::agents
