// Running one shell script on an agent's machine through the OpenSSH client:
// the ssh command line built from the agent's address, and a run with a time
// limit that collects everything the remote side prints.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"
#include "shell/process.hpp"

namespace novra {

// Where ssh goes: a connector's or a discovery target's address fields.
struct SshAddress {
  std::optional<std::string> host;  // may carry "user@"
  std::optional<uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> key_path;
};

// What one completed run gave. A non-zero exit code (255: ssh itself failed)
// is not an error here; the caller decides what it means.
struct SshRunOutput {
  std::string out;
  std::string err;
  int exit_code = 0;
};

// Checks the key path of an address: one that begins with "-" is refused.
Status validate_ssh_key_path(const std::optional<std::string>& key_path);

// Builds the not yet started `ssh` process: "-i key", "-p port",
// "-o BatchMode=yes -o ConnectTimeout=8", the host-key options, "--", the
// destination and the command as one argument. Standard input is /dev/null,
// so ssh never waits for a password or reads the application's input.
Result<process::Invocation> ssh_base_args(const SshAddress& address, const std::string& command);

// Same, with the destination already validated (discovery reports it).
process::Invocation ssh_command(const SshAddress& address, const std::string& destination,
                          const std::string& command);

// Runs a prepared ssh process for at most `limit_seconds`; both pipes are
// drained while it runs. Errors: "Не удалось запустить ssh: {}", "Ошибка
// ожидания ssh: {}", and `timeout_text` (ssh killed with its process group)
// when the limit passes.
Result<SshRunOutput> ssh_run_with_timeout(const process::Invocation& plan, unsigned limit_seconds,
                                          const std::string& timeout_text = "Превышен таймаут SSH");

// A run that may have been cut short: what ssh printed until it ended, or
// until the limit passed or `stop` turned true and it was ended (`ended`
// false; the exit code then means nothing). A script that marks each part
// of its answer keeps the parts it finished.
struct SshPartialRun {
  SshRunOutput output;
  bool ended = true;
};
Result<SshPartialRun> ssh_run_keeping_output(const process::Invocation& plan,
                                             unsigned limit_seconds,
                                             const std::atomic<bool>* stop = nullptr);

// The first line of ssh's error output, trimmed, passing over ssh's notice
// that it recorded a new host key.
std::string ssh_first_error_line(std::string_view err);

// Error of an ssh run that completed with a non-zero exit code or printed
// none of the script's markers: the first line of ssh's error output,
// trimmed; a fixed sentence when there was none.
std::string ssh_error_line(const SshRunOutput& run);

}  // namespace novra
