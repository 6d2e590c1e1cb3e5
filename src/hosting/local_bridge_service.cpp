// The wizard's last steps: the systemd user service that keeps the bridge
// running (now, at every login and after it stops), and the status check.

#include "hosting/local_bridge.hpp"
#include "hosting/local_bridge_tools.hpp"
#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"

namespace novra::hosting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnitName = "novra-bridge.service";

// Flags bytes below 0x20 and 0x7f; bytes from 0x80 up, as in UTF-8 names, pass.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// "%" starts a specifier everywhere in a unit file.
std::string unit_plain(std::string_view s) {
  // For example, /home/a%b becomes /home/a%%b.
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A double-quoted word of ExecStart= or Environment=: C escapes for "\" and
// the quote, "%%" for specifiers, and in a command line "$$" for variables.
std::string unit_quoted(std::string_view s, bool command) {
  // With command set, a"b%$ becomes "a\"b%%$$"; without it the $ stays single.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && command) out += '$';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<std::string> bridge_service_unit(const std::string& node, const fs::path& root, const fs::path& log_dir,
                                        std::uint16_t port) {
  std::string root_text = path_text(root), log_text = path_text(log_dir);
  // Line breaks cannot be written into a unit file at all; a trailing "\"
  // would join the next line.
  for (const std::string& v : {node, root_text, log_text})
    if (has_control(v) || v.ends_with("\\"))
      return fail("Путь «" + model::lossy_utf8(v) + "» нельзя записать в файл службы systemd");
  // The Environment words set the port, a loopback host, a fixed PATH, and the paths of
  // users.json, sessions.json and agents.json inside root.
  std::string env = unit_quoted("BRIDGE_PORT=" + std::to_string(port), false) + " " +
                    unit_quoted("BRIDGE_HOST=127.0.0.1", false) + " " +
                    unit_quoted("BRIDGE_USERS=" + path_text(root / "users.json"), false) + " " +
                    unit_quoted("BRIDGE_SESSIONS=" + path_text(root / "sessions.json"), false) + " " +
                    unit_quoted("BRIDGE_CONFIG=" + path_text(root / "agents.json"), false) + " " +
                    unit_quoted("PATH=/usr/local/bin:/usr/bin:/bin", false);
  return "[Unit]\n"
         "Description=NOVRA local bridge\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + unit_quoted(node, true) + " " + unit_quoted(path_text(root / "server.js"), true) + "\n" +
         "WorkingDirectory=" + unit_plain(root_text) + "\n" +
         "Environment=" + env + "\n" +
         "Restart=always\n"
         "RestartSec=2\n"
         "StandardOutput=append:" + unit_plain(path_text(log_dir / "bridge.log")) + "\n" +
         "StandardError=append:" + unit_plain(path_text(log_dir / "bridge-err.log")) + "\n" +
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// The unit text is built before anything is written, so an unusable path leaves no file behind.
// home() is only checked here, so a missing home fails even when the XDG variables are set.
Result<model::LbwLaunchAgentResult> lbw_register_launchagent(std::uint16_t port) {
  auto node = find_node();
  if (!node) return fail("Node.js не найден");
  fs::path root = TRY(local_bridge_dir());
  TRY(wizard::home());
  fs::path log_dir = TRY(wizard::xdg_dir("XDG_STATE_HOME", ".local/state")) / "NOVRA";
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec) return fail("Не удалось создать каталог логов: " + os_error_text(ec.value()));
  fs::path unit_dir = TRY(wizard::xdg_dir("XDG_CONFIG_HOME", ".config")) / "systemd" / "user";
  fs::path unit = unit_dir / kUnitName;
  std::string text = TRY(bridge_service_unit(*node, root, log_dir, port));
  fs::create_directories(unit_dir, ec);
  // When create_directories fails, fopen is skipped and the directory error is the one reported.
  FILE* f = ec ? nullptr : std::fopen(unit.c_str(), "wb");
  if (!f) return fail("Не удалось записать файл службы: " + os_error_text(ec ? ec.value() : errno));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int e = errno;
  if (std::fclose(f) != 0 || !ok) return fail("Не удалось записать файл службы: " + os_error_text(ok ? errno : e));

  std::vector<std::string> log;
  log.push_back("Служба systemd: " + path_text(unit));
  auto systemctl = [](std::vector<std::string> args) {
    process::Invocation plan;
    plan.program = "systemctl";
    plan.args = std::move(args);
    return wizard::run_tool(plan, wizard::tool_limit());
  };
  (void)systemctl({"--user", "daemon-reload"});
  auto enabled = systemctl({"--user", "enable", "--now", std::string(kUnitName)});
  if (!enabled) return fail("systemctl enable: " + wizard::failure_text(enabled.error(), wizard::tool_limit()));
  std::string warning = wizard::trimmed(model::lossy_utf8(enabled->err));
  // A non-zero exit with empty stderr is still logged as enabled.
  if (enabled->exit_code != 0 && !warning.empty())
    log.push_back("systemctl enable warning: " + warning);
  else
    log.push_back("Служба включена (автозапуск при входе активен)");
  // A service that already ran keeps its old port until it is restarted.
  (void)systemctl({"--user", "restart", std::string(kUnitName)});
  log.push_back("Мост запускается на 127.0.0.1:" + std::to_string(port));
  return model::LbwLaunchAgentResult{true, path_text(unit), std::move(log)};
}

// Takes the first PID that lsof prints for a listener on the port. lsof's exit code is not
// checked, so empty output gives nothing.
std::optional<std::uint32_t> port_listener_pid(std::uint16_t port) {
  process::Invocation plan;
  plan.program = "lsof";
  plan.args = {"-i", "TCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"};
  auto out = wizard::run_tool(plan, wizard::tool_limit());
  if (!out) return std::nullopt;
  std::string text = wizard::trimmed(model::lossy_utf8(out->out));
  auto lines = wizard::lines_of(text);
  if (lines.empty()) return std::nullopt;
  auto pid = model::parse_u32(wizard::trimmed(lines.front()));
  return pid;
}

model::LbwBridgeStatus lbw_bridge_status(std::uint16_t port) {
  model::LbwBridgeStatus r;
  r.port = port;
  r.url = "http://127.0.0.1:" + std::to_string(port);
  process::Invocation plan;
  plan.program = "curl";
  // curl's own 5 s limit keeps it well inside the tool limit, and -w prints just the HTTP status
  // code.
  plan.args = {"-s", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}", r.url + "/health"};
  auto out = wizard::run_tool(plan, wizard::tool_limit());
  bool answered = false;
  if (!out) {
    r.log.push_back("curl недоступен: " + wizard::failure_text(out.error(), wizard::tool_limit()));
  } else if (out->exit_code != 0) {
    r.log.push_back("curl завершился с ошибкой");
  } else if (std::string code = wizard::trimmed(model::lossy_utf8(out->out)); code == "200") {
    r.log.push_back("Мост отвечает на " + r.url + " (HTTP 200)");
    answered = true;
  } else {
    r.log.push_back("Мост вернул HTTP " + code + " (не 200)");
  }
  r.pid = port_listener_pid(port);
  // Running means /health answered 200, or, failing that, that any process listens on the port.
  if (answered) {
    r.running = true;
  } else {
    if (r.pid)
      r.log.push_back("Процесс запущен (PID " + std::to_string(*r.pid) + "), но /health пока не отвечает — ждите ~2с");
    else
      r.log.push_back("Мост не запущен");
    r.running = r.pid.has_value();
  }
  return r;
}

}  // namespace novra::hosting
