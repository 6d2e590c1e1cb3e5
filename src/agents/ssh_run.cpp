#include "agents/ssh_run.hpp"

#include "agents/ssh_hosts.hpp"
#include "agents/text.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"

namespace novra {

Status validate_ssh_key_path(const std::optional<std::string>& key_path) {
  if (key_path && !key_path->empty() && (*key_path)[0] == '-')
    return fail("Путь к SSH-ключу не может начинаться с дефиса: " + *key_path +
                " — так выглядит опция ssh");
  return {};
}

process::Invocation ssh_command(const SshAddress& address, const std::string& destination,
                          const std::string& command) {
  process::Invocation plan{.program = "ssh"};
  auto& a = plan.args;
  if (address.key_path) a.insert(a.end(), {"-i", *address.key_path});
  if (address.port) a.insert(a.end(), {"-p", std::to_string(*address.port)});
  a.insert(a.end(), {"-o", "BatchMode=yes", "-o", "ConnectTimeout=8"});
  ssh_known_hosts_args(a, ssh_host_part(destination), address.port);
  a.insert(a.end(), {"--", destination, command});
  plan.stdin_mode = process::Stdin::null;
  return plan;
}

Result<process::Invocation> ssh_base_args(const SshAddress& address, const std::string& command) {
  if (!address.host) return fail("Для ssh-коннектора нужен host");
  auto destination = TRY(validate_agent_host(*address.host, address.user));
  TRY_STATUS(validate_ssh_key_path(address.key_path));
  return ssh_command(address, destination, command);
}

Result<SshRunOutput> ssh_run_with_timeout(const process::Invocation& plan, unsigned limit_seconds,
                                          const std::string& timeout_text) {
  auto run = process::run(plan, std::chrono::seconds(limit_seconds));
  if (!run) {
    switch (run.error().kind) {
      case process::Failure::Kind::start:
        return fail("Не удалось запустить ssh: " + run.error().message);
      case process::Failure::Kind::wait:
        return fail("Ошибка ожидания ssh: " + run.error().message);
      case process::Failure::Kind::timeout:
        return fail(timeout_text);
      case process::Failure::Kind::output_limit:
        return fail("Ошибка ожидания ssh: слишком большой вывод");
    }
  }
  return SshRunOutput{std::move(run->out), std::move(run->err), run->exit_code};
}

std::string ssh_first_error_line(std::string_view err) {
  // ssh announces a newly recorded host key on its error output before the
  // real complaint; that notice is not the cause of a failure.
  auto text = lossy_utf8(model::trim_unicode(err));
  auto lines = agents::split_lines(text);
  for (auto line : lines) {
    if (line.starts_with("Warning: Permanently added")) continue;
    return std::string(model::trim_unicode(line));
  }
  return lines.empty() ? std::string() : std::string(model::trim_unicode(lines.front()));
}

std::string ssh_error_line(const SshRunOutput& run) {
  auto line = ssh_first_error_line(run.err);
  if (line.empty())
    return "ssh завершился с кодом " + std::to_string(run.exit_code) + " без ответа удалённой машины";
  return line;
}

}  // namespace novra
