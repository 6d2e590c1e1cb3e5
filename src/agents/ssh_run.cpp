/*
 * Builds ssh command lines from an agent's address and runs them. ssh_base_args checks the host,
 * user and key path, then hands over to ssh_command, which assembles the arguments. Both run
 * functions take such a prepared invocation: ssh_run_with_timeout leaves the whole run to
 * process::run, while ssh_run_keeping_output starts the child itself and waits in short slices, so
 * a stop flag or the deadline can cut it while its pipe readers keep what was already printed.
 * Process failures become Russian messages through failure_text, and the error-line helpers pick
 * the useful line out of ssh's error output.
 */
#include "agents/ssh_run.hpp"

#include <signal.h>

#include <algorithm>

#include "agents/ssh_hosts.hpp"
#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"

namespace novra {

Status validate_ssh_key_path(const std::optional<std::string>& key_path) {
  // An absent or empty path passes. Only a non-empty path whose first character is '-' is refused,
  // so "-oFoo" fails while "./-key" passes.
  if (key_path && !key_path->empty() && (*key_path)[0] == '-')
    return fail("Путь к SSH-ключу не может начинаться с дефиса: " + *key_path +
                " — так выглядит опция ssh");
  return {};
}

process::Invocation ssh_command(const SshAddress& address, const std::string& destination,
                          const std::string& command) {
  // share_ssh_connection expects the last three arguments to be "--", the destination and the
  // command, so any option added here must stay before the "--".
  process::Invocation plan{.program = "ssh"};
  auto& a = plan.args;
  if (address.key_path) a.insert(a.end(), {"-i", *address.key_path});
  if (address.port) a.insert(a.end(), {"-p", std::to_string(*address.port)});
  a.insert(a.end(), {"-o", "BatchMode=yes", "-o", "ConnectTimeout=8"});
  // The known-hosts options get the destination without its "user@" part, together with the port.
  ssh_known_hosts_args(a, ssh_host_part(destination), address.port);
  a.insert(a.end(), {"--", destination, command});
  plan.stdin_mode = process::Stdin::null;
  return plan;
}

Result<process::Invocation> ssh_base_args(const SshAddress& address, const std::string& command) {
  if (!address.host) return fail("Для ssh-коннектора нужен host");
  // TRY returns the validation error at once, so no invocation is built for a bad host or user.
  auto destination = TRY(validate_agent_host(*address.host, address.user));
  TRY_STATUS(validate_ssh_key_path(address.key_path));
  return ssh_command(address, destination, command);
}

namespace {

// A timeout failure yields the caller's timeout_text unchanged, and an output-limit failure falls
// through to the fixed sentence below.
std::string failure_text(const process::Failure& failure, const std::string& timeout_text) {
  switch (failure.kind) {
    case process::Failure::Kind::start:
      return "Не удалось запустить ssh: " + failure.message;
    case process::Failure::Kind::wait:
      return "Ошибка ожидания ssh: " + failure.message;
    case process::Failure::Kind::timeout:
      return timeout_text;
    case process::Failure::Kind::output_limit:
      break;
  }
  return "Ошибка ожидания ssh: слишком большой вывод";
}

}  // namespace

Result<SshRunOutput> ssh_run_with_timeout(const process::Invocation& plan, unsigned limit_seconds,
                                          const std::string& timeout_text) {
  // Only failures to start, wait, finish in time or stay within the output limit become errors. A
  // non-zero exit code comes back as output.
  auto run = process::run(plan, std::chrono::seconds(limit_seconds));
  if (!run) return fail(failure_text(run.error(), timeout_text));
  return SshRunOutput{std::move(run->out), std::move(run->err), run->exit_code};
}

Result<SshPartialRun> ssh_run_keeping_output(const process::Invocation& plan,
                                             unsigned limit_seconds,
                                             const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  // How often a stop request is looked at.
  constexpr auto kStopCheck = std::chrono::milliseconds(50);
  auto started = process::Child::start(plan);
  if (!started) return fail(failure_text(started.error(), {}));
  process::Child child = std::move(*started);
  const auto deadline = Clock::now() + std::chrono::seconds(limit_seconds);
  process::PipeReader out(child.stdout_fd(), plan.output_limit);
  process::PipeReader err(child.stderr_fd(), plan.output_limit);
  // kill with a negative pid signals the whole process group numbered by the child's pid. When
  // either reader passes plan.output_limit, ssh and everything in that group are killed.
  int group = child.pid();
  auto end_group = [group] { ::kill(-group, SIGKILL); };
  out.on_overflow(end_group);
  err.on_overflow(end_group);

  std::optional<process::Exit> exit;
  while (!exit) {
    auto now = Clock::now();
    // A null stop pointer means only the deadline can cut the run.
    if (now >= deadline || (stop && stop->load())) break;
    // Each pass waits at most 50 ms or the time left: with 120 ms left it waits 50, 50, then 20.
    // ceil keeps a sub-millisecond remainder from becoming a zero wait.
    auto slice = std::min<Clock::duration>(deadline - now, kStopCheck);
    auto waited = child.wait_for(std::chrono::ceil<std::chrono::milliseconds>(slice));
    // The child and both readers are ended before returning, so no reader outlives the failed run.
    if (!waited) {
      child.terminate();
      out.stop();
      err.stop();
      return fail(failure_text(waited.error(), {}));
    }
    exit = *waited;
  }
  // The deadline passed or stop turned true. The result is marked not ended and its exit code is
  // -1.
  if (!exit) {
    child.terminate();
    out.stop();
    err.stop();
  } else {
    // A process that left ssh's group (the shared connection's master) does
    // not hold the pipes, but a stray one gets only a short grace.
    auto grace_end = Clock::now() + process::kReaderGrace;
    // Both readers share one grace deadline. If either has not reached the end of its pipe by
    // then, the group is killed and both readers are stopped.
    if (!out.join_until(grace_end) || !err.join_until(grace_end)) {
      ::kill(-group, SIGKILL);
      out.stop();
      err.stop();
    }
  }
  // Both readers are joined on every path before their buffers are taken.
  out.join();
  err.join();
  // An overflow is an error even when ssh ended, and the output collected so far is dropped.
  if (out.overflowed() || err.overflowed())
    return fail(failure_text({.kind = process::Failure::Kind::output_limit}, {}));
  SshPartialRun result;
  result.ended = exit.has_value();
  result.output = SshRunOutput{out.take(), err.take(), exit ? exit->exit_code : -1};
  return result;
}

std::string ssh_first_error_line(std::string_view err) {
  // ssh announces a newly recorded host key on its error output before the
  // real complaint, and that it connects on its own when another run just
  // made the shared connection; neither notice is the cause of a failure.
  auto text = lossy_utf8(model::trim_unicode(err));
  // For example, "Warning: Permanently added 'h'…\nPermission denied (publickey)." gives
  // "Permission denied (publickey).".
  auto lines = model::split_lines(text);
  for (auto line : lines) {
    if (line.starts_with("Warning: Permanently added")) continue;
    if (line.starts_with("ControlSocket ") && line.ends_with("disabling multiplexing")) continue;
    return std::string(model::trim_unicode(line));
  }
  // When every line is a skipped notice, the first notice is returned rather than nothing; empty
  // input gives "".
  return lines.empty() ? std::string() : std::string(model::trim_unicode(lines.front()));
}

std::string ssh_error_line(const SshRunOutput& run) {
  auto line = ssh_first_error_line(run.err);
  // For example, exit code 255 with nothing on the error output gives the fixed sentence naming
  // 255.
  if (line.empty())
    return "ssh завершился с кодом " + std::to_string(run.exit_code) + " без ответа удалённой машины";
  return line;
}

}  // namespace novra
