/*
 * Works out an agent's status by connector kind. agent_status looks the id up in the registry, and
 * agent_status_of sends the record to the local, ssh, http or mock branch. The ssh and local
 * branches take a SshStatusOutcome from the status rounds. parse_status_output turns the script's
 * lines into a RemoteStatusReport, and status_from_report turns that into active, sleeping or
 * stopped against the current Unix time. Failed probes become status records with a Russian
 * detail; only ssh query validation and registry lookup come back as failed Results.
 */
#include "agents/status.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agents/activity.hpp"
#include "agents/model_detect.hpp"
#include "agents/registry.hpp"
#include "agents/status_rounds.hpp"
#include "http/client.hpp"
#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"

namespace novra::agents {
namespace {

constexpr int kHealthTimeoutSeconds = 8;
// Activity this recent counts as a sleeping agent rather than a stopped one.
constexpr std::int64_t kRecentSeconds = 600;

Result<int> health_get(const std::string& url, int timeout_seconds) {
  // One client, built on first use, serves every health request.
  static const http::Client client;
  http::Request request{.method = "GET", .url = url,
                        .timeout = std::chrono::seconds(timeout_seconds)};
  auto outcome = client.send(request);
  // Only a transport failure is an error here. Any HTTP status, even 500, is returned for the
  // caller to judge.
  if (!outcome) return fail(outcome.error().message);
  return outcome->status;
}


AgentStatus simple(std::string status, std::string detail) {
  AgentStatus s;
  s.status = std::move(status);
  s.detail = std::move(detail);
  return s;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<AgentStatus> ssh_status(const Agent& agent) {
  // A missing configDir or host, or a refused host, user or key path, returns the error instead of
  // a status.
  auto query = TRY(ssh_status_query(agent));
  auto outcome = ssh_status_outcome(query);
  switch (outcome.kind) {
    case SshStatusOutcome::Kind::report:
      return ssh_status_from_report(outcome.report, query.destination, now_seconds());
    case SshStatusOutcome::Kind::ssh_error:
      return simple("no-connection", "SSH-ошибка: " + outcome.text);
    case SshStatusOutcome::Kind::run_failed:
      break;
  }
  // A run_failed outcome leaves the switch and ends here, naming the host as configured rather
  // than the validated destination.
  return simple("no-connection", "Нет соединения с " + query.host + ": " + outcome.text);
}

AgentStatus http_status(const Connector& c) {
  if (!c.url || c.url->empty()) return simple("error", "Для http-агента не указан url");
  auto status = health_get(health_url(*c.url), kHealthTimeoutSeconds);
  // Any status below 400 counts as up: 302 gives "active", 404 gives "error" with "HTTP 404".
  if (status && *status < 400) return simple("active", "Доступен через мост NOVRA");
  std::string cause = status ? "HTTP " + std::to_string(*status) : status.error();
  return simple("error", "Мост NOVRA недоступен: " + cause);
}

// An agent on this computer: the status script runs here through /bin/sh,
// as over SSH on another machine, with the other local agents' (see
// status_rounds.hpp). Its files are at hand, so the activity
// time also counts the files two levels down (a session file being
// written, which the script's four paths miss) and the model falls back on
// settings.json.
AgentStatus local_status(const Agent& agent) {
  const Connector& c = agent.connector;
  if (!c.configDir) return simple("error", "Для local-агента не указан configDir");
  auto outcome = local_status_outcome(*c.configDir);
  if (outcome.kind != SshStatusOutcome::Kind::report)
    return simple("error", "Не удалось проверить процесс агента: " + outcome.text);
  RemoteStatusReport report = std::move(outcome.report);
  std::optional<FileTime> newest;
  for (const char* p : {"settings.json", "projects", "logs"})
    latest_activity_time(std::filesystem::path(*c.configDir) / p, 2, newest);
  if (newest) {
    auto secs = std::chrono::floor<std::chrono::seconds>(newest->time_since_epoch()).count();
    // File times can only raise the script's activity time, never lower it.
    report.mt = std::max<std::int64_t>(report.mt, secs);
  }
  // The settings.json fallback is used only when the script printed no model.
  if (!report.model) report.model = detect_agent_model(agent_short_name(agent), *c.configDir);
  return status_from_report(report, std::nullopt, now_seconds());
}

}  // namespace

// Only the four prefixes are read and other lines are ignored. A repeated key overrides the
// earlier one, an unparsable MT becomes 0, and an empty MODEL leaves the model unset.
RemoteStatusReport parse_status_output(std::string_view output) {
  RemoteStatusReport r;
  for (auto line : model::split_lines(output)) {
    if (line.starts_with("SESSION=")) {
      r.session = std::string(model::trim_unicode(line.substr(8)));
    } else if (line.starts_with("RUNPID=")) {
      r.run_pid = model::parse_u32(model::trim_unicode(line.substr(7)));
    } else if (line.starts_with("MT=")) {
      r.mt = model::parse_i64(model::trim_unicode(line.substr(3))).value_or(0);
    } else if (line.starts_with("MODEL=")) {
      auto model = model::trim_unicode(line.substr(6));
      if (!model.empty()) r.model = std::string(model);
    }
  }
  return r;
}

AgentStatus status_from_report(const RemoteStatusReport& r, const std::optional<std::string>& machine,
                               std::int64_t now) {
  AgentStatus s;
  // An activity time of 0 or below means none was found, so no lastActivity is shown.
  if (r.mt > 0) s.lastActivity = model::local_time_text(r.mt);
  s.model = r.model;
  // For example, with now 1000 and mt 500, 500 < 600 makes the agent recent. An mt later than now
  // gives a negative difference and also counts as recent.
  bool recent = r.mt >= 1 && now - r.mt < kRecentSeconds;
  // A running pid decides "active" whatever the activity time says.
  if (r.run_pid) {
    s.status = "active";
    s.detail = "Запущен на " + (machine ? *machine : std::string("этом компьютере"));
    if (!r.session.empty()) {
      s.detail += ", tmux " + r.session;
      s.tmuxSession = r.session;
    }
    // For example: "Запущен на host, tmux s (PID 42)".
    s.detail += " (PID " + std::to_string(*r.run_pid) + ")";
    s.pid = r.run_pid;
  } else if (recent) {
    s.status = "sleeping";
    s.detail = "Процесс не запущен, но недавняя активность в конфиге";
  } else {
    s.status = "stopped";
    s.detail = machine ? "Агент не запущен на удалённой машине" : "Агент не запущен на этом компьютере";
  }
  return s;
}

AgentStatus ssh_status_from_report(const RemoteStatusReport& r, const std::string& machine,
                                   std::int64_t now) {
  return status_from_report(r, machine, now);
}

std::string health_url(std::string_view url) {
  std::string_view base;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    auto slash = url.find('/', scheme + 3);
    base = url.substr(0, slash);
  } else {
    base = url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  }
  return std::string(base) + "/healthz";
}

Result<AgentStatus> agent_status_of(const Agent& agent) {
  const std::string& kind = agent.connector.kind;
  // Kinds are matched exactly. An unknown kind gives an "unknown" status, not an error.
  if (kind == "local") return local_status(agent);
  if (kind == "ssh") return ssh_status(agent);
  if (kind == "http") return http_status(agent.connector);
  if (kind == "mock") return simple("active", "Демо-агент (mock) — всегда онлайн");
  return simple("unknown", "Неизвестный тип коннектора: " + kind);
}

}  // namespace novra::agents

namespace novra::agents {

Result<AgentStatus> agent_status(const std::string& agent_id) {
  // A lookup failure returns its error before any status is checked.
  auto agent = TRY(find_agent(agent_id));
  return agent_status_of(agent);
}

}  // namespace novra::agents
