#include "agents/control.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agents/local_run.hpp"
#include "agents/registry.hpp"
#include "agents/remote_scripts.hpp"
#include "agents/ssh_run.hpp"
#include "agents/status.hpp"
#include "agents/status_rounds.hpp"
#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "platform/shell.hpp"
#include "shell/app_log.hpp"
#include "shell/helpers.hpp"
#include "shell/whole_file.hpp"

namespace novra::agents {
namespace fs = std::filesystem;

namespace {

constexpr unsigned kStartLimitSeconds = 25;
constexpr unsigned kStopLimitSeconds = 15;
constexpr unsigned kLogsLimitSeconds = 15;
// Between the stop and the start of a restart, so the old tmux session is
// gone before the start script looks for it.
constexpr auto kRestartPause = std::chrono::milliseconds(800);

void log_control(const std::string& message) { app_log("control", message); }

bool contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// An agent whose scripts run on this computer (kind "local") rather than on
// its machine over ssh. Both run the same scripts and read the same markers;
// the answers name the place.
bool here(const Agent& agent) { return agent.connector.kind == "local"; }

ScriptPlace place_of(const Agent& agent) { return here(agent) ? ScriptPlace::here : ScriptPlace::remote; }

Result<SshRunOutput> run_script(const Agent& agent, const std::string& script, unsigned limit,
                                const std::string& failure_prefix) {
  if (here(agent)) {
    auto run = run_local_script(script, limit);
    forget_kept_local_statuses();
    if (!run) return fail(failure_prefix + run.error());
    return run;
  }
  const Connector& c = agent.connector;
  SshAddress address{.host = c.host, .port = c.port, .user = c.user, .key_path = c.keyPath};
  auto plan = TRY(ssh_base_args(address, script));
  auto run = ssh_run_with_timeout(plan, limit);
  // What runs on the machine may have changed: statuses gathered before are
  // not given out any more.
  forget_kept_ssh_statuses();
  if (!run) return fail(failure_prefix + run.error());
  return run;
}

// Why a run that printed none of its script's markers failed: ssh's (or the
// local shell's) own complaint, else what the script printed first.
std::string unmarked_cause(const Agent& agent, const SshRunOutput& run, std::string_view out) {
  if (!model::trim_unicode(run.err).empty() || model::trim_unicode(out).empty())
    return here(agent) ? local_script_error_line(run) : ssh_error_line(run);
  return std::string(model::trim_unicode(model::first_line(model::trim_unicode(out))));
}

Result<std::string> script_start(const Agent& agent, const std::string& name) {
  const bool local = here(agent);
  // Every road of an agent on this computer starts from its folder.
  if (local && !agent.connector.configDir) return fail("Для local-агента не указан configDir");
  const std::string failed = local ? "Запуск не удался: " : "SSH-запуск не удался: ";
  std::string cfg = agent.connector.configDir.value_or("");
  std::string id = model::safe_file_stem(agent.id);
  auto run = TRY(run_script(agent, remote_start_script(name, id, cfg, place_of(agent)),
                            kStartLimitSeconds, failed));
  std::string out = lossy_utf8(run.out);
  if (contains(out, "NOSCRIPT"))
    return fail(std::string("Стартовый скрипт не найден ") +
                (local ? "на этом компьютере" : "на удалённой машине") + ". Искал: ~/start-" + name +
                ".sh, ~/start-" + id + ".sh, ~/start-" + name + "-pty.sh, " + cfg +
                "/start.sh, <parent>/start.sh");
  if (contains(out, "уже запущена") || contains(out, "already running"))
    return "Агент " + name + " уже запущен";
  if (contains(out, "STARTED")) {
    log_control(std::string(local ? "запущен агент " : "удалённо запущен агент ") + name + " (" +
                cfg + ")");
    return "Агент " + name + (local ? " запущен" : " запущен удалённо");
  }
  // Without a marker the script never ran (ssh failed, exit 255, or the
  // shell died): that is no start.
  return fail(failed + unmarked_cause(agent, run, out));
}

Result<std::string> script_stop(const Agent& agent, const std::string& name) {
  const bool local = here(agent);
  const auto& cfg = agent.connector.configDir;
  if (!cfg || model::trim_unicode(*cfg).empty())
    return fail("Для " + agent.connector.kind +
                "-агента не указан configDir — остановка по имени сессии небезопасна");
  const std::string failed = local ? "Остановка не удалась: " : "SSH-остановка не удалась: ";
  auto run = TRY(run_script(agent, remote_stop_script(*cfg, name, place_of(agent)),
                            kStopLimitSeconds, failed));
  std::string out = lossy_utf8(run.out);
  for (auto line : model::split_lines(out)) {
    if (line.starts_with("KILLED ")) {
      log_control(std::string(local ? "остановлена сессия агента " : "удалённо остановлена сессия агента ") +
                  name);
      return "Агент " + name + " остановлен";
    }
  }
  bool nosession = false, unverified = false;
  for (auto line : model::split_lines(out)) {
    if (model::trim_unicode(line) == "NOSESSION") nosession = true;
    if (line.starts_with("UNVERIFIED ")) unverified = true;
  }
  if (nosession && unverified) {
    log_control("стоп " + name +
                ": сессия по имени найдена, но владелец не подтверждён — kill пропущен");
    return std::string(
        "Найдена tmux-сессия с похожим именем, но её принадлежность агенту не подтверждена по "
        "configDir — остановка пропущена (безопасность)");
  }
  if (nosession) return std::string("Агент не запущен (сессия не найдена)");
  // The session was found but tmux could not kill it (its error is in the
  // output), or the script never ran.
  return fail(failed + unmarked_cause(agent, run, out));
}

Result<std::string> script_logs(const Agent& agent) {
  std::string cfg = agent.connector.configDir.value_or("");
  auto run = TRY(run_script(agent, remote_logs_script(cfg), kLogsLimitSeconds, "SSH-логи недоступны: "));
  std::string out = lossy_utf8(run.out);
  if (model::trim_unicode(out) == "NOLOGS") return std::string("Удалённо: логи не найдены");
  auto first = model::first_line(model::trim_unicode(out));
  if (first.starts_with("LOG ") || first.starts_with("PANE ") || first.starts_with("CRASHLOG "))
    return out;
  return fail("SSH-логи недоступны: " + unmarked_cause(agent, run, out));
}

constexpr std::size_t kLogLines = 50;
// A log is read from its end: only its last lines are shown, and a log that
// grew to gigabytes must not be read whole for them.
constexpr std::uint64_t kLogTailBytes = 4u << 20;

// Blank lines are lines too, also the first ones.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// The newest *.log of the agent's logs folder as "Лог {path}:\n{last 50
// lines}", carriage returns before line feeds removed and bytes that are not
// UTF-8 replaced as in the output of the scripts; none only when there is no
// such file or it cannot be read. A log of blank lines is still the agent's
// log: the tmux pane or crash log would hide that it exists.
std::optional<std::string> newest_log_text(const fs::path& cfg) {
  std::error_code ec;
  fs::directory_iterator it(cfg / "logs", ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> newest;
  fs::file_time_type newest_time;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".log") continue;
    std::error_code time_ec;
    auto t = fs::last_write_time(p, time_ec);
    if (time_ec) continue;
    // On equal times the one listed first stays.
    if (!newest || t > newest_time) newest = p, newest_time = t;
  }
  if (!newest) return std::nullopt;
  auto tail = read_file_tail(*newest, kLogTailBytes);
  if (!tail) return std::nullopt;
  std::string_view text = *tail;
  // A tail cut from a longer file starts inside a line.
  if (tail->size() >= kLogTailBytes) {
    auto nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  // A write cut by a crash, or a tool printing another encoding, leaves a
  // few bad bytes; the lines around them are what the user looks for. Line
  // feeds and carriage returns are never part of such a stretch, so only the
  // lines shown need replacing.
  return "Лог " + path_text(*newest) + ":\n" + lossy_utf8(joined_lines(model::last_lines(text, kLogLines)));
}

// The logs of an agent on this computer: its newest log file; only without
// one, its tmux pane and then its lines of the crash log, each under a
// heading that says what it is.
Result<std::string> local_logs(const Agent& agent) {
  const auto& cfg = agent.connector.configDir;
  if (!cfg) return fail("Для local-агента не указан configDir");
  if (auto log = newest_log_text(*cfg)) return *log;
  auto run = TRY(run_script(agent, local_logs_fallback_script(*cfg), kLogsLimitSeconds, "Логи недоступны: "));
  std::string out = lossy_utf8(run.out);
  std::string session;
  std::vector<std::string> pane, crashes, *part = nullptr;
  for (auto line : model::split_lines(out)) {
    if (line.starts_with("===PANE=== ")) {
      session = std::string(line.substr(11));
      part = &pane;
    } else if (line.starts_with("===CRASHLOG=== ")) {
      part = &crashes;
    } else if (part) {
      part->emplace_back(line);
    }
  }
  // A pane is as tall as its window: the blank rows under its text are none
  // of its content.
  while (!pane.empty() && model::is_blank(pane.back())) pane.pop_back();
  if (pane.size() > kLogLines) pane.erase(pane.begin(), pane.end() - kLogLines);
  if (!pane.empty())
    return "В logs/ нет файлов логов — экран агента в tmux (сессия " + session + "):\n" + joined_lines(pane);
  if (!crashes.empty())
    return "В logs/ нет файлов логов — записи об агенте в ~/agent-crashes.log:\n" + joined_lines(crashes);
  return std::string("Логи не найдены (нет файлов в logs/, сессии tmux и ~/agent-crashes.log)");
}

}  // namespace

std::string file_uri(const std::string& path) { return "file://" + percent_encode(path, "/"); }

Result<std::string> control_start_agent(const Agent& agent) {
  std::string name = agent_short_name(agent);
  const std::string& kind = agent.connector.kind;
  if (kind == "ssh" || kind == "local") return script_start(agent, name);
  if (kind == "mock") return std::string("Демо-агент: запуск (заглушка)");
  if (kind == "http") return fail("Запуск недоступен для http-коннектора");
  return fail("Запуск недоступен для коннектора '" + kind + "'");
}

Result<std::string> control_stop_agent(const Agent& agent) {
  std::string name = agent_short_name(agent);
  const std::string& kind = agent.connector.kind;
  if (kind == "ssh" || kind == "local") return script_stop(agent, name);
  if (kind == "mock") return std::string("Демо-агент: остановка (заглушка)");
  return fail("Остановка недоступна для коннектора '" + kind + "'");
}

Result<std::string> control_agent_logs(const Agent& agent) {
  const std::string& kind = agent.connector.kind;
  if (kind == "ssh") return script_logs(agent);
  if (kind == "local") return local_logs(agent);
  if (kind == "mock") return std::string("Демо-агент: логи отсутствуют");
  if (kind == "http") return std::string("Логи недоступны для http-коннектора");
  return fail("Логи недоступны для коннектора '" + kind + "'");
}

Result<std::string> control_open_folder(platform::Shell& shell, const Agent& agent) {
  const std::string& kind = agent.connector.kind;
  if (kind == "ssh") return fail("Откройте папку на удалённой машине");
  if (kind != "local") return fail("Открытие папки недоступно для коннектора '" + kind + "'");
  const auto& cfg = agent.connector.configDir;
  if (!cfg) return fail("Для local-агента не указан configDir");
  // Only an existing folder goes to the desktop's opener, and as a file://
  // address, so a stored path can never be taken for an option or a program.
  fs::path dir(*cfg);
  if (!dir.is_absolute()) return fail("Не удалось открыть папку: путь не абсолютный: " + *cfg);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail("Не удалось открыть папку: папка не найдена: " + *cfg);
  if (auto opened = shell.open_external(file_uri(*cfg)); !opened)
    return fail("Не удалось открыть папку: " + opened.error());
  log_control("открыта папка " + *cfg);
  return "Открыта папка " + *cfg;
}

Result<std::string> control_agent(platform::Shell& shell, const Agent& agent,
                                  const std::string& action, bool confirm) {
  log_control("действие '" + action + "' для агента '" + agent.id + "' (confirm=" +
              (confirm ? "true" : "false") + ")");
  if (action == "start") return control_start_agent(agent);
  if (action == "stop") {
    if (!confirm) return fail("Требуется подтверждение действия");
    return control_stop_agent(agent);
  }
  if (action == "restart") {
    if (!confirm) return fail("Требуется подтверждение действия");
    (void)control_stop_agent(agent);
    std::this_thread::sleep_for(kRestartPause);
    return control_start_agent(agent);
  }
  if (action == "logs") return control_agent_logs(agent);
  if (action == "open-folder") return control_open_folder(shell, agent);
  if (action == "health") {
    auto status = TRY(agent_status_of(agent));
    return status.status + " — " + status.detail;
  }
  return fail("Неизвестное действие: " + action);
}

}  // namespace novra::agents

namespace novra::agents {

Result<std::string> agent_control_real(platform::Shell& shell, const std::string& agent_id,
                                       const std::string& action, bool confirm) {
  auto agent = TRY(find_agent(agent_id));
  return control_agent(shell, agent, action, confirm);
}

}  // namespace novra::agents
