// The status of SSH agents, asked machine by machine, and of the agents on
// this computer, asked together.
//
// The front end asks for the agents one after another every 15 seconds. One
// ssh run per agent cost a connection and a remote login each, so a machine
// with twenty agents took tens of seconds. Instead, asking for one SSH agent
// runs a round:
// - one ssh run (on the machine's shared connection) for every SSH agent of
//   the registry that reaches the machine the same way (destination, port,
//   key): each agent's status script in a block of its own, the asked
//   agent's first;
// - at the same time, for every other machine of the registry without a
//   round of its own, a round of that machine on a thread of its own.
// Asking for one agent on this computer ("local") runs one /bin/sh for every
// local agent of the registry in the same way (the asked agent's block
// first), where one run per agent repeated the costly lookup of the running
// assistants for each.
// The answers of agents not asked yet are kept for `kKeptStatusTime` and
// given out once each: the asks that follow take them without another
// run, and an ask that comes while its round still runs waits for it.
//
// What a caller can rely on:
// - A single agent's answer is what one run of its own status script would
//   give: a block that ran to its end is read on its own (its exit code
//   decides, as ssh's did); a run that failed before the blocks gives every
//   agent the failure; a run cut by the time limit gives the limit's error to
//   the blocks it never finished only when it finished none (a slow machine
//   with many agents is not reported as unreachable: those agents are asked
//   on their own).
// - Nothing kept outlives `kKeptStatusTime`, and a control action that
//   changes what runs drops everything kept for its place
//   (`forget_kept_ssh_statuses`, `forget_kept_local_statuses`).
// - `stop_ssh_status_rounds` (application exit) ends every running round's
//   ssh and waits for the round threads; later asks run alone.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "agents/records.hpp"
#include "agents/ssh_run.hpp"
#include "agents/status.hpp"
#include "result.hpp"

namespace novra::agents {

inline constexpr std::chrono::seconds kKeptStatusTime{10};

// One SSH agent's status question.
struct SshStatusQuery {
  SshAddress address;
  std::string destination;  // as validated
  std::string host;         // the connector's host as written
  std::string cfg;
};

// The question for an "ssh" agent, or the error that status answers:
// "Для ssh-агента не указан configDir", then those of the address checks.
Result<SshStatusQuery> ssh_status_query(const Agent& agent);

// What the run gave for one agent.
struct SshStatusOutcome {
  enum class Kind {
    report,      // its block (or script) ran to its end with exit code 0
    ssh_error,   // non-zero exit code; `text` is ssh's first error line
    run_failed,  // the run did not complete; `text` is the run's error
  };
  Kind kind = Kind::run_failed;
  RemoteStatusReport report;
  std::string text;
};

SshStatusOutcome ssh_status_outcome(const SshStatusQuery& query);
// The same for the agent on this computer whose folder is `cfg`; an outcome
// of kind `ssh_error` carries the local script's error line
// (local_script_error_line).
SshStatusOutcome local_status_outcome(const std::string& cfg);

void forget_kept_ssh_statuses();
void forget_kept_local_statuses();
void stop_ssh_status_rounds();

// The blocks of a grouped status run's output (see remote_status_group_script):
// for each of `count` folders, its block's text and exit code, or nullopt when
// the block did not end.
struct StatusBlock {
  std::string_view text;
  int exit_code = 0;
};
std::vector<std::optional<StatusBlock>> status_blocks(std::string_view output, size_t count);

}  // namespace novra::agents
