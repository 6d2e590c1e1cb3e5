/*
 * Runs a script on this computer through `/bin/sh -c`, with TMUX and TMUX_PANE removed from the
 * environment, the home folder (when known) as working folder and no standard input. Each process
 * failure becomes a Russian message. local_script_error_line turns a finished run's error output
 * into one line.
 */
#include "agents/local_run.hpp"

#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"
#include "shell/process.hpp"

namespace novra::agents {

Result<SshRunOutput> run_local_script(const std::string& script, unsigned limit_seconds) {
  process::Invocation plan{.program = "/bin/sh", .args = {"-c", script}};
  plan.env = process::environment_with({{"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}});
  if (auto home = home_dir()) plan.cwd = home->string();
  plan.stdin_mode = process::Stdin::null;
  auto run = process::run(plan, std::chrono::seconds(limit_seconds));
  if (!run) {
    const auto& f = run.error();
    switch (f.kind) {
      case process::Failure::Kind::start:
        return fail("Не удалось запустить /bin/sh: " + f.message);
      case process::Failure::Kind::wait:
        return fail("Ошибка ожидания /bin/sh: " + f.message);
      case process::Failure::Kind::timeout:
        return fail(std::string("Превышен таймаут скрипта на этом компьютере"));
      case process::Failure::Kind::output_limit:
        // The break falls through to the "too much output" message below, since that message
        // follows the switch rather than sitting inside this case.
        break;
    }
    return fail(std::string("Скрипт выдал слишком много данных"));
  }
  return SshRunOutput{std::move(run->out), std::move(run->err), run->exit_code};
}

std::string local_script_error_line(const SshRunOutput& run) {
  auto text = lossy_utf8(model::trim_unicode(run.err));
  auto line = model::trim_unicode(model::first_line(text));
  // Example: error output that is empty or only white space, with exit code 2, gives "скрипт
  // завершился с кодом 2".
  if (line.empty()) return "скрипт завершился с кодом " + std::to_string(run.exit_code);
  return std::string(line);
}

}  // namespace novra::agents
