// The shell scripts that status, control and discovery send to an agent's
// machine as the last ssh argument, and that run for an agent on this
// computer through /bin/sh (agents/local_run.hpp): one script per action for
// both places. They run in a POSIX shell (macOS or Linux), tolerate missing
// tools, send every tool's error output to /dev/null unless it is part of the
// answer, and report through marker words on standard output:
//   status:    SESSION= RUNPID= MT= MODEL=
//   status of several folders: for each, a line "===STATUS=== <n>", the
//              four lines of its status, then "===STATUS-END=== <n> <exit code>"
//   start:     NOSCRIPT | the start script's output, then STARTED <path>
//   stop:      UNVERIFIED <name>, NOSESSION | KILLED <session> (or tmux's error)
//   logs:      LOG <path> | PANE <session> | CRASHLOG … | NOLOGS
//   logs' fallbacks on this computer: "===PANE=== <session>" and the
//              pane's text, then "===CRASHLOG=== <name>" and the crash
//              log's lines; each part only when there is one
//   discovery: ===DIR=== blocks, ===TMUX===, ===PROC===, ===MODEL===
// Every value is put in with shell_quote. Modification times are read with
// GNU `stat -c %Y` first and BSD `stat -f %m` second, each output taken
// alone and only when it is a number (GNU stat accepts -f too and prints
// nonsense). Text is never cut by bytes here; the caller cuts by characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace novra::agents {

inline constexpr std::string_view kStatusBlockStart = "===STATUS===";
inline constexpr std::string_view kStatusBlockEnd = "===STATUS-END===";

// Where a script runs. On the agent's machine the script sets a PATH of the
// usual tool folders (the remote login may lack Homebrew and /usr/local);
// on this computer it keeps the application's own PATH first and adds those
// folders after it, so a start script finds an assistant installed under the
// user's home folder as a terminal would.
enum class ScriptPlace { remote, here };

std::string remote_status_script(const std::string& cfg, ScriptPlace place = ScriptPlace::remote);
// The status script of every folder in one run, numbered from 0 in the
// order given: the shared functions are defined once, and so is the lookup
// of the running assistants and their folders, from which each folder's
// block takes its process as its own script would. Ends with "exit 0".
std::string remote_status_group_script(const std::vector<std::string>& cfgs, ScriptPlace place = ScriptPlace::remote);
std::string remote_start_script(const std::string& name, const std::string& id,
                                const std::string& cfg, ScriptPlace place = ScriptPlace::remote);
std::string remote_stop_script(const std::string& cfg, const std::string& name,
                               ScriptPlace place = ScriptPlace::remote);
// Only over ssh: on this computer the log files are read in the program,
// and local_logs_fallback_script gives the rest.
std::string remote_logs_script(const std::string& cfg);
// What the logs of an agent on this computer fall back to when its folder
// has no log file (the caller reads those itself): the whole visible pane of
// its tmux session, and the lines of ~/agent-crashes.log that name it (the
// last 30). Ends with "exit 0".
std::string local_logs_fallback_script(const std::string& cfg);
// Ends with "exit 0": a complete answer is never reported as a failed
// connection because the last test of the script was false.
const std::string& discovery_script();

}  // namespace novra::agents
