// Agents on another machine (kind "ssh"): `claude` runs there through the
// OpenSSH client with one remote shell command; the one-shot run waits for
// its JSON answer, the streamed start hands the process to the runner.
//
// What callers can rely on:
// - the remote command is assembled in one pass: fixed text and quoted
//   values are joined, and a value is never scanned again, so nothing in a
//   folder name, a model or the user's message becomes shell text;
// - a token file on this computer reaches the remote side only on ssh's
//   standard input, never on a command line;
// - host and user names that ssh could read as options are refused before
//   anything starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "shell/process.hpp"
#include "turns/records.hpp"

namespace novra::turns {

// The "ssh"/"scp" options of a turn: -i key, -p/-P port, BatchMode and the
// host-key options.
void ssh_connector_args(process::Invocation& plan, const Connector& connector);
void scp_connector_args(process::Invocation& plan, const Connector& connector);

// Where the remote command reads the `claude` token from.
struct SshTokenSource {
  enum class Kind { none, stdin_line, remote_file } kind = Kind::none;
  std::string text;  // the token (stdin_line) or the remote path (remote_file)
};
// From config.json: the local token file wins over the remote path. Errors:
// "Не удалось прочитать файл OAuth-токена {}: {}", "Файл OAuth-токена пуст: {}".
Result<SshTokenSource> ssh_token_source();

// The one-shot remote command (JSON output).
std::string ssh_remote_command(const SshTokenSource& token, const std::string& config_dir, const std::string& model,
                               const std::string& prompt, const std::optional<std::string>& resume);
// The streamed remote command (stream-json output); `rules`, when given, is
// added to the agent's system prompt (the office rules for another machine).
std::string ssh_stream_command(const SshTokenSource& token, const std::string& config_dir, const std::string& model,
                               const std::string& prompt, const std::optional<std::string>& resume,
                               const std::optional<std::string>& rules = std::nullopt);

// The missing-program text (turns/claude_cli.hpp) when a remote run's exit
// code and error output say that the remote `claude` does not exist: env
// and the shells end with 127 and name the program they could not run.
std::optional<std::string> missing_remote_claude(int exit_code, std::string_view error_output);

// One run: the reply text or an error that may begin with "CONNECT:" or
// "TRANSIENT:".
Result<std::string> run_ssh_turn(const std::string& session_key, const Connector& connector, const std::string& model,
                                 const std::string& prompt, bool resume);

struct SshTurnRequest {
  Connector connector;
  std::vector<Attachment> attachments;
  std::string text;
  std::string sessionKey;
  std::string model;
};
// Up to three attempts while the machine cannot be reached; a lost session
// is reset and run once more without it.
Result<AgentReply> run_ssh_turn_with_retry(const SshTurnRequest& request);

// The started streamed process: stdout and stderr are pipes; stdin carries
// the token line when the token comes from this computer.
Result<process::Child> spawn_ssh_streaming(const Agent& agent, const std::string& prompt,
                                           const std::optional<std::string>& session_id);

#ifdef NOVRA_TEST_HOOKS
namespace ssh_connector_testing {
// Replaces the pauses between "CONNECT:" retries (3 s, 6 s).
void set_retry_pause(std::chrono::milliseconds unit);
// The remote `claude` program (default /opt/homebrew/bin/claude), so tests
// can run the stand-in through a real sshd.
void set_remote_claude(std::string path);
}  // namespace ssh_connector_testing
#endif

}  // namespace novra::turns
