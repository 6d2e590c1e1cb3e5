// One-shot turns: a child run to its end under a time limit, and the
// one-shot turn of a "local" agent (`claude` with JSON output, retries when
// the machine was unreachable, a fresh start when the stored session is gone).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "shell/process.hpp"
#include "turns/agent_env.hpp"
#include "turns/claude_cli.hpp"
#include "turns/records.hpp"

namespace novra::turns {

extern const char* const kAppContextText;

struct ChildOutput {
  std::string out;
  std::string err;
  int exitCode = 0;
};

// Runs the child to its end (time-out `timeout_sec`, optional standard input).
// Errors: "Превышен таймаут выполнения (Nс)", the start texts naming the
// missing program, "Ошибка ожидания процесса: {}", and the output ceiling.
Result<ChildOutput> run_child_with_timeout(const process::Invocation& plan, std::uint64_t timeout_sec,
                                           std::optional<std::string> input = std::nullopt);

struct ClaudeJsonResult {
  std::string result;
  std::optional<std::string> session_id;
  bool is_error = false;
  std::string api_error;  // "" when absent or not text
  std::string error;      // the same
};
Result<ClaudeJsonResult> parse_claude_json_result(std::string_view text);

// Why a run that ended with a non-zero exit code failed: the "result" text of
// a JSON answer on standard output (claude reports a missing login that way,
// with nothing on its error output), else the error output, trimmed, else the
// exit code. The answer goes first because it is claude's own account, while
// the error output may also hold what others wrote there (a remote shell's
// locale warning).
std::string failed_run_cause(const ChildOutput& run);

// What the assistant said of a failed run in its own words: the fields of
// the JSON answer on standard output, when there is one, and the error
// output, for `assistant_refusal_text`.
AssistantOwnWords failed_run_own_words(const ChildOutput& run);

struct LocalTurnRequest {
  std::string text;
  std::vector<Attachment> attachments;
  std::string sessionKey;  // the agentId as the caller gives it
  Connector connector;
  std::string model;
  std::optional<AgentApiSettings> api;
  bool fromPhone = false;
};

// The reply (with the files it names copied into the store), or an error
// that may begin with "CONNECT:" or "TRANSIENT:".
Result<AgentReply> run_local_turn_with_retry(const LocalTurnRequest& request);

#ifdef NOVRA_TEST_HOOKS
namespace local_connector_testing {
// Replaces the pauses between "CONNECT:" retries (3 s, 6 s).
void set_retry_pause(std::chrono::milliseconds unit);
}  // namespace local_connector_testing
#endif

}  // namespace novra::turns
