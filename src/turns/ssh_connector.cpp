/*
 * Builds and runs ssh commands that start the remote `claude` with quoted arguments, and
 * classifies its failures. run_ssh_turn_with_retry uploads attachments once, then calls
 * run_ssh_turn. run_ssh_turn checks the connector, picks the token source, runs ssh with a timeout
 * and turns failures into errors marked "CONNECT:" or "TRANSIENT:". The loop retries only CONNECT:
 * errors and resets a lost session once. spawn_ssh_streaming starts the same kind of command with
 * stream-json output and leaves reading it to the caller. The retry pause and the remote program
 * path are shared, guarded by an atomic and a mutex.
 */
#include "turns/ssh_connector.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "agents/ssh_hosts.hpp"
#include "agents/ssh_run.hpp"
#include "model/config.hpp"
#include "shell/app_log.hpp"
#include "shell/config.hpp"
#include "shell/helpers.hpp"
#include "shell/whole_file.hpp"
#include "turns/claude_cli.hpp"
#include "turns/local_connector.hpp"
#include "turns/reply_files.hpp"
#include "turns/sent_cache.hpp"
#include "turns/session_ids.hpp"
#include "turns/ssh_transfer.hpp"
#include "turns/text.hpp"
#include "turns/turn_config.hpp"
#include "turns/turn_keys.hpp"
#include "turns/turn_slots.hpp"

namespace novra::turns {
namespace {

// Pause unit in milliseconds; pause_before multiplies it by the attempt number.
std::atomic<std::int64_t> g_retry_pause_ms{3000};
std::mutex g_remote_claude_mu;
std::string g_remote_claude = "/opt/homebrew/bin/claude";

std::string remote_claude() {
  std::lock_guard guard(g_remote_claude_mu);
  return g_remote_claude;
}

// Leading and trailing spaces keep these assignments separate words between the quoted config
// folder and the program path.
constexpr const char* kRemoteEnv =
    " HTTPS_PROXY=http://127.0.0.1:1091 HTTP_PROXY=http://127.0.0.1:1091 ALL_PROXY=socks5h://127.0.0.1:1081 "
    "NO_PROXY=localhost,127.0.0.1 PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin ";

// Each form ends in env followed by a space, so CLAUDE_CONFIG_DIR and the variables after it
// become env assignments for claude. stdin_line takes the first input line into TOK; remote_file
// puts the file's contents in place and hides cat's errors.
std::string token_head(const SshTokenSource& token) {
  switch (token.kind) {
    case SshTokenSource::Kind::stdin_line:
      return "IFS= read -r TOK; env CLAUDE_CODE_OAUTH_TOKEN=\"$TOK\" ";
    case SshTokenSource::Kind::remote_file:
      return "env CLAUDE_CODE_OAUTH_TOKEN=\"$(cat " + shell_quote(token.text) + " 2>/dev/null)\" ";
    case SshTokenSource::Kind::none:
      break;
  }
  return "env ";
}

// ssh takes the port as -p and scp as -P; a connector without a host passes an empty host part to
// the known-hosts options.
void common_args(process::Invocation& plan, const Connector& c, const char* port_flag) {
  auto& a = plan.args;
  if (c.keyPath) a.insert(a.end(), {"-i", *c.keyPath});
  if (c.port) a.insert(a.end(), {port_flag, std::to_string(*c.port)});
  a.insert(a.end(), {"-o", "BatchMode=yes"});
  ssh_known_hosts_args(a, ssh_host_part(c.host ? *c.host : ""), c.port);
}

struct Checked {
  std::string destination;
  std::string configDir;
};

// Host, host/user validation, key path and configDir are checked in that order, so each error is
// returned before any process starts.
Result<Checked> check_connector(const Connector& c) {
  if (!c.host) return fail("Для ssh-коннектора нужен host");
  std::string destination = TRY(validate_agent_host(*c.host, c.user));
  // A key path that begins with "-" would be read by ssh as an option.
  TRY_STATUS(validate_ssh_key_path(c.keyPath));
  if (!c.configDir) return fail("Для ssh-коннектора нужен configDir");
  return Checked{std::move(destination), *c.configDir};
}

// "--" stops ssh option parsing before the destination, and the whole remote command is passed as
// one final argument.
process::Invocation ssh_spec(const Connector& c, const std::string& destination, const std::string& command) {
  process::Invocation plan{.program = "ssh"};
  // ssh's notice about a newly recorded host key is no cause of anything: the
  // error output of a turn may be shown as its reason, so only errors (a
  // refused key, a changed host key, an unreachable host) go there.
  plan.args = {"-o", "LogLevel=ERROR"};
  ssh_connector_args(plan, c);
  plan.args.insert(plan.args.end(), {"--", destination, command});
  return plan;
}

// With the default unit, attempt 1 waits 3 s and attempt 2 waits 6 s.
void pause_before(int n) { std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_pause_ms.load() * n)); }

}  // namespace

void ssh_connector_args(process::Invocation& plan, const Connector& connector) { common_args(plan, connector, "-p"); }
void scp_connector_args(process::Invocation& plan, const Connector& connector) { common_args(plan, connector, "-P"); }

// A configured local file that cannot be read or is blank is an error, with no fallback to the
// remote path. Neither path set gives Kind::none.
Result<SshTokenSource> ssh_token_source() {
  model::Config config = get_config();
  std::string local = trim_text(config.sshOauthTokenPath);
  if (!local.empty()) {
    auto text = read_whole_file(local);
    if (!text) return fail("Не удалось прочитать файл OAuth-токена " + local + ": " + text.error());
    std::string token = trim_text(*text);
    if (token.empty()) return fail("Файл OAuth-токена пуст: " + local);
    return SshTokenSource{SshTokenSource::Kind::stdin_line, std::move(token)};
  }
  std::string remote = trim_text(config.sshRemoteOauthTokenPath);
  if (!remote.empty()) return SshTokenSource{SshTokenSource::Kind::remote_file, std::move(remote)};
  return SshTokenSource{};
}

// Both remote commands end with "-p -- {prompt}", as the local command lines
// do: quoting keeps the prompt one word, and "--" keeps a prompt that begins
// with "-" from being read as an option of claude.
std::string ssh_remote_command(const SshTokenSource& token, const std::string& config_dir, const std::string& model,
                               const std::string& prompt, const std::optional<std::string>& resume) {
  std::string resume_piece = resume ? " --resume " + shell_quote(*resume) : "";
  return token_head(token) + "CLAUDE_CONFIG_DIR=" + shell_quote(config_dir) + kRemoteEnv + remote_claude() +
         " --model " + shell_quote(model) + " --output-format json --append-system-prompt " +
         shell_quote(kAppContextText) + resume_piece + " --dangerously-skip-permissions -p -- " + shell_quote(prompt);
}

// Unlike the one-shot command, this one uses stream-json with --verbose, leaves out
// kAppContextText and adds the rules only when they are given.
std::string ssh_stream_command(const SshTokenSource& token, const std::string& config_dir, const std::string& model,
                               const std::string& prompt, const std::optional<std::string>& resume,
                               const std::optional<std::string>& rules) {
  std::string resume_piece = resume ? " --resume " + shell_quote(*resume) : "";
  std::string rules_piece = rules ? " --append-system-prompt " + shell_quote(*rules) : "";
  return token_head(token) + "CLAUDE_CONFIG_DIR=" + shell_quote(config_dir) + kRemoteEnv + remote_claude() +
         " --model " + shell_quote(model) + " --output-format stream-json --verbose --dangerously-skip-permissions" +
         resume_piece + rules_piece + " -p -- " + shell_quote(prompt);
}

std::optional<std::string> missing_remote_claude(int exit_code, std::string_view error_output) {
  // 127 is "command not found" for env and every POSIX shell; ssh itself
  // fails with 255.
  constexpr int kNotFound = 127;
  std::string program = remote_claude();
  // Both conditions are needed, since 127 alone does not say which program was missing. Exit 127
  // with stderr naming the remote program gives the missing text; exit 127 naming another program
  // gives none.
  if (exit_code != kNotFound || error_output.find(program) == std::string_view::npos) return std::nullopt;
  return missing_claude_text(program);
}

Result<std::string> run_ssh_turn(const std::string& session_key, const Connector& connector, const std::string& model,
                                 const std::string& prompt, bool resume) {
  Checked c = TRY(check_connector(connector));
  std::optional<std::string> resume_id = resume ? load_session_id(session_key) : std::nullopt;
  SshTokenSource token = TRY(ssh_token_source());
  process::Invocation plan =
      ssh_spec(connector, c.destination, ssh_remote_command(token, c.configDir, model, prompt, resume_id));
  std::optional<std::string> input;
  if (token.kind == SshTokenSource::Kind::stdin_line) input = token.text + "\n";
  // slot stays alive until the function returns, which covers the whole child run.
  auto slot = turn_slot_acquire();
  auto run = TRY(run_child_with_timeout(plan, turn_config().claudeTimeoutSec, input));
  // Order of checks: missing program, lost session (only when an id was resumed; returned unmarked
  // so the retry loop can recognise it), the assistant's refusal, then a generic error.
  if (run.exitCode != 0) {
    if (auto missing = missing_remote_claude(static_cast<int>(run.exitCode), lossy_utf8(run.err)))
      return fail(*missing);
    std::string cause = failed_run_cause(run);
    if (resume_id && is_session_lost_error(cause)) return fail(cause);
    if (auto why =
            assistant_refusal_text(failed_run_own_words(run), AssistantPlace::remote, connector.configDir.value_or("")))
      return fail(*why);
    std::string text = "ssh/claude завершился с ошибкой: " + cause;
    // Only ssh's own exit code 255 with a network phrase gets the mark. For example, 255 with
    // "Connection refused" becomes "CONNECT:ssh/claude завершился с ошибкой: …", and the retry
    // loop tries again.
    if (run.exitCode == 255 && is_connect_error(cause)) text = "CONNECT:" + text;
    return fail(text);
  }
  auto parsed = TRY(parse_claude_json_result(lossy_utf8(run.out)));
  // An is_error result that matches none of these checks falls through, and its text is returned
  // as the reply.
  if (parsed.is_error) {
    if (resume_id && is_session_lost_error(parsed.result)) return fail(parsed.result);
    if (auto why =
            assistant_refusal_text(failed_run_own_words(run), AssistantPlace::remote, connector.configDir.value_or("")))
      return fail(*why);
    if (is_transient_error(parsed.result)) return fail("TRANSIENT:" + parsed.result);
  }
  // The session id is saved only when the run returns a reply.
  if (parsed.session_id) save_session_id(session_key, *parsed.session_id);
  return parsed.result;
}

Result<AgentReply> run_ssh_turn_with_retry(const SshTurnRequest& r) {
  // Attachments are uploaded once, before the loop, so retries reuse the same prompt.
  std::string prompt = attachments_prompt_note(r.text, ssh_upload_attachments(r.connector, r.attachments));
  constexpr int kAttempts = 3;
  for (int n = 1;; ++n) {
    // Read again on each attempt, because an earlier attempt may have reset the session.
    bool resume = load_session_id(r.sessionKey).has_value();
    auto reply = run_ssh_turn(r.sessionKey, r.connector, r.model, prompt, resume);
    // This fresh run inside the same attempt does not count against kAttempts.
    if (!reply && resume && is_session_lost_error(reply.error())) {
      app_log("connectors", "ssh: сессия агента '" + r.sessionKey + "' недоступна для resume — сброс и свежий запуск");
      reset_session_id(r.sessionKey);
      reply = run_ssh_turn(r.sessionKey, r.connector, r.model, prompt, false);
    }
    if (reply) {
      AgentReply out;
      out.attachments = ssh_fetch_reply_files(r.connector, *reply);
      out.reply = std::move(*reply);
      return out;
    }
    // TRANSIENT: and other errors are returned at once. CONNECT: failures on attempts 1 and 2
    // pause and loop; the third attempt's error is returned.
    if (reply.error().starts_with("CONNECT:") && n < kAttempts) {
      app_log("connectors", "недозвон, повтор " + std::to_string(n) + "/" + std::to_string(kAttempts));
      pause_before(n);
      continue;
    }
    return fail(reply.error());
  }
}

// The session id comes from the caller, and no retry or lost-session handling happens here.
Result<process::Child> spawn_ssh_streaming(const Agent& agent, const std::string& prompt,
                                           const std::optional<std::string>& session_id) {
  Checked c = TRY(check_connector(agent.connector));
  SshTokenSource token = TRY(ssh_token_source());
  process::Invocation plan = ssh_spec(agent.connector, c.destination,
                                ssh_stream_command(token, c.configDir, agent.model, prompt, session_id,
                                                   office_remote_rules()));
  plan.capture_stdout = true;
  plan.capture_stderr = true;
  bool with_token = token.kind == SshTokenSource::Kind::stdin_line;
  // Without a local token nothing is written, so stdin is null rather than an open pipe.
  plan.stdin_mode = with_token ? process::Stdin::pipe : process::Stdin::null;
  auto child = process::Child::start(plan);
  if (!child) return fail("Не удалось запустить ssh: " + os_error_text(child.error().error));
  if (with_token) {
    std::string line = token.text + "\n";
    std::string_view rest = line;
    // Loops over partial writes and restarts after EINTR. Closing stdin afterwards gives the
    // remote read its end of input.
    while (!rest.empty()) {
      ssize_t n = ::write(child->stdin_fd(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // ssh ended already; its error output tells why
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    child->close_stdin();
  }
  return std::move(*child);
}

#ifdef NOVRA_TEST_HOOKS
namespace ssh_connector_testing {
void set_retry_pause(std::chrono::milliseconds unit) { g_retry_pause_ms = unit.count(); }
void set_remote_claude(std::string path) {
  std::lock_guard guard(g_remote_claude_mu);
  g_remote_claude = std::move(path);
}
}  // namespace ssh_connector_testing
#endif

}  // namespace novra::turns
