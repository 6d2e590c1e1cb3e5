// Running an agent's status or control script on this computer: the same
// scripts that go to another machine over ssh (agents/remote_scripts.hpp)
// run here through /bin/sh, so both places share one set of lookups, markers
// and safety rules.
//
// What a caller can rely on:
// - The script is one argument of `/bin/sh -c`; nothing else is parsed by a
//   shell, and every value inside it was put in with shell_quote.
// - It runs in the home folder, with this process's environment minus TMUX
//   (as an ssh login has none): tmux commands reach the user's tmux server
//   (TMUX_TMPDIR is honoured), never the one of a terminal the application
//   happened to be started from. Standard input is /dev/null.
// - The run is bounded by the limit; on a time-out the shell and what it
//   started in its process group are ended. A tmux server a start script
//   launches leaves the group and stays, as it must.
#pragma once

#include <string>

#include "agents/ssh_run.hpp"
#include "result.hpp"

namespace novra::agents {

// Output, error output and exit code of the script. Errors: "Не удалось
// запустить /bin/sh: {}", "Ошибка ожидания /bin/sh: {}", "Превышен таймаут
// скрипта на этом компьютере", "Скрипт выдал слишком много данных".
Result<SshRunOutput> run_local_script(const std::string& script, unsigned limit_seconds);

// Why a script that ended with a non-zero code (or printed none of its
// markers) failed: the first line of its error output, trimmed, or a
// sentence with its exit code when there was none.
std::string local_script_error_line(const SshRunOutput& run);

}  // namespace novra::agents
