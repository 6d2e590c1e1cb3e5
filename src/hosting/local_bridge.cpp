/*
 * Implements the wizard's environment check and deploy step, plus the helpers the other wizard
 * steps share. Tool time limits and the Node.js candidate list live in one mutex-guarded Settings
 * object. The test hooks replace them, and wizard::npm_limit, wizard::tool_limit and find_node
 * read them. lbw_check_env only reports: the Node.js path and version, the install root and a free
 * port. lbw_deploy_bridge fills the install root in a fixed order: sources (already present,
 * copied, or a /health-only stub), then npm dependencies, then .env with the port, then an empty
 * agents.json when none exists. A step's log is returned only on success; any failure returns just
 * its error text.
 */
#include "hosting/local_bridge.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "hosting/local_bridge_tools.hpp"
#include "model/json_writer.hpp"
#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"
#include "shell/resource_folder.hpp"

#include <nlohmann/json.hpp>

namespace novra::hosting {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Shared tunables. An empty node_candidates means find_node's built-in list. npm and other are the
// time limits for npm install and for every other tool. Every read and write takes mu.
struct Settings {
  std::mutex mu;
  std::optional<std::vector<std::string>> node_candidates;
  std::chrono::milliseconds npm{15min};
  std::chrono::milliseconds other{60s};
};
// A function-local static, so it is built on first use from whichever thread gets there first.
Settings& settings() {
  static Settings s;
  return s;
}

// True for anything at the path, including a link whose target is missing, because symlink_status
// does not follow links; an error counts as absent.
bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool can_listen(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Source of the fallback server.js. It listens on BRIDGE_PORT when that is set and on the port
// given here otherwise, answers /health with JSON and everything else with 404.
std::string stub_server(std::uint16_t port) {
  std::string p = std::to_string(port);
  return "// NOVRA Bridge stub — минимальный сервер для проверки установки\n"
         "// Замените этот файл полным novra-bridge/server.js для получения всего функционала.\n"
         "import { createServer } from 'node:http';\n"
         "const port = process.env.BRIDGE_PORT ? Number(process.env.BRIDGE_PORT) : " + p + ";\n"
         "createServer((req, res) => {\n"
         "  if (req.url === '/health') {\n"
         "    res.writeHead(200, { 'Content-Type': 'application/json' });\n"
         "    res.end(JSON.stringify({ status: 'ok', mode: 'stub', port }));\n"
         "    return;\n"
         "  }\n"
         "  res.writeHead(404);\n"
         "  res.end('Not found');\n"
         "}).listen(port, '127.0.0.1', () => {\n"
         "  console.log('[novra-bridge-stub] listening on 127.0.0.1:' + port);\n"
         "});\n";
}

std::string stub_package() {
  nlohmann::json pkg = {{"dependencies", nlohmann::json::object()},
                        {"main", "server.js"},
                        {"name", "novra-bridge-stub"},
                        {"scripts", {{"start", "node server.js"}}},
                        {"type", "module"},
                        {"version", "0.1.0"}};
  return model::write_json(pkg, model::Style::pretty);
}

// Writes the text whole, truncating the file. A write error's errno is kept; an fclose error
// replaces it only when the write itself succeeded, so the first failure is the one reported.
Status write_text(const fs::path& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail(os_error_text(errno));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int e = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return fail(os_error_text(e));
  return {};
}

// The bridge sources the application carries: the same server host mode runs.
std::optional<fs::path> bridge_sources() {
  // Nothing unless the resource folder is known and holds resources/host/bridge/server.js.
  auto res = resource_folder();
  if (!res) return std::nullopt;
  fs::path dir = *res / "resources" / "host" / "bridge";
  if (!exists_any(dir / "server.js")) return std::nullopt;
  return dir;
}

}  // namespace

namespace wizard {

std::string wizard_path() {
  // The fixed tool folders come first, then the process's own PATH, which is left off when unset
  // or not valid UTF-8.
  std::string path = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:";
  if (const char* own = std::getenv("PATH"); own && model::is_valid_utf8(own)) path += own;
  return path;
}

Result<fs::path> home() {
  fs::path h = os_profile_dir();
  if (h.empty()) return fail(std::string(kNoHomeText));
  return h;
}

Result<fs::path> xdg_dir(const char* name, const char* fallback) {
  // The variable counts only when it holds an absolute path. XDG_DATA_HOME=data, an empty value or
  // an unset variable all fall back to home()/fallback.
  if (const char* set = std::getenv(name); set && *set == '/') return fs::path(set);
  return TRY(home()) / fallback;
}

std::chrono::milliseconds npm_limit() {
  std::lock_guard lock(settings().mu);
  return settings().npm;
}
std::chrono::milliseconds tool_limit() {
  std::lock_guard lock(settings().mu);
  return settings().other;
}

std::expected<process::Output, process::Failure> run_tool(process::Invocation plan, std::chrono::milliseconds limit,
                                                          std::optional<std::string> input) {
  // 16u << 20 is a 16 MiB cap on captured output; a tool that passes it ends with an output_limit
  // failure.
  plan.output_limit = 16u << 20;
  return process::run(std::move(plan), limit, std::move(input));
}

// A timeout prints the limit in whole seconds, truncated, so 1500 ms gives 1 с. Every other
// failure prints the OS error text for f.error.
std::string failure_text(const process::Failure& f, std::chrono::milliseconds limit) {
  if (f.kind == process::Failure::Kind::timeout) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return "не завершился за " + std::to_string(s) + " с и остановлен";
  }
  if (f.kind == process::Failure::Kind::output_limit) return "слишком длинный вывод, остановлен";
  return os_error_text(f.error);
}

std::vector<std::string> lines_of(std::string_view text) {
  auto lines = model::split_lines(text);
  return {lines.begin(), lines.end()};
}

std::string trimmed(std::string_view text) { return std::string(model::trim_unicode(text)); }

}  // namespace wizard

Result<fs::path> local_bridge_dir() {
  return TRY(wizard::xdg_dir("XDG_DATA_HOME", ".local/share")) / "NOVRA" / "bridge";
}

// Tries each candidate path in order, then falls back to `which node`. A test hook may replace the
// list, even with an empty one. A failing or empty `which` answer means no Node.js.
std::optional<std::string> find_node() {
  std::vector<std::string> candidates = {"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"};
  {
    // The list is copied under the lock, so the probing and the `which` run below happen unlocked.
    std::lock_guard lock(settings().mu);
    if (settings().node_candidates) candidates = *settings().node_candidates;
  }
  for (const auto& c : candidates)
    if (exists_any(c)) return c;
  process::Invocation plan;
  plan.program = "which";
  plan.args = {"node"};
  auto out = wizard::run_tool(plan, wizard::tool_limit());
  if (!out || out->exit_code != 0) return std::nullopt;
  std::string path = wizard::trimmed(model::lossy_utf8(out->out));
  if (path.empty()) return std::nullopt;
  return path;
}

// Never fails. A missing Node.js becomes an issue and ok=false; a failing `--version` only leaves
// nodeVersion empty and does not affect ok.
model::LbwEnvCheck lbw_check_env() {
  model::LbwEnvCheck r;
  r.nodePath = find_node();
  if (!r.nodePath) {
    r.issues.push_back("Node.js не найден. Установите пакеты nodejs и npm: sudo apt install nodejs npm");
  } else {
    process::Invocation plan;
    plan.program = *r.nodePath;
    plan.args = {"--version"};
    auto out = wizard::run_tool(plan, wizard::tool_limit());
    if (out && out->exit_code == 0) r.nodeVersion = wizard::trimmed(model::lossy_utf8(out->out));
  }
  auto root = local_bridge_dir();
  r.bridgeDir = root ? path_text(*root) : "ОШИБКА: " + root.error();
  r.port = 8787;
  // Scans the 20 ports 8787–8806 for the first free one; when all are taken the answer stays 8787.
  for (std::uint16_t p = 8787; p <= 8806; ++p)
    if (can_listen(p)) {
      r.port = p;
      break;
    }
  r.ok = r.nodePath.has_value();
  return r;
}

// Skips .git and node_modules at every depth. Existing target files are overwritten, and files
// only in the target are left alone. Each folder logs its line after its subfolders do, so the top
// folder's line comes last.
Status copy_dir_recursive(const fs::path& from, const fs::path& to, std::vector<std::string>& log) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail("mkdir " + path_text(to) + ": " + os_error_text(ec.value()));
  fs::directory_iterator it(from, ec), end;
  if (ec) return fail("readdir " + path_text(from) + ": " + os_error_text(ec.value()));
  // An error from increment is caught at the top of the next round.
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(os_error_text(ec.value()));
    const fs::path& entry = it->path();
    std::string name = path_text(entry.filename());
    if (name == ".git" || name == "node_modules") continue;
    fs::path dest = to / entry.filename();
    // Links are copied as links, never followed: a link to a folder could
    // lead out of the sources or round in a loop.
    auto status = fs::symlink_status(entry, ec);
    if (ec) return fail(os_error_text(ec.value()));
    if (fs::is_symlink(status)) {
      // copy_symlink will not replace an existing entry, so the target is removed first. An error
      // from the removal is dropped, because the copy resets ec.
      fs::remove(dest, ec);
      fs::copy_symlink(entry, dest, ec);
      if (ec) return fail("copy " + path_text(entry) + " → " + path_text(dest) + ": " + os_error_text(ec.value()));
    } else if (fs::is_directory(status)) {
      TRY(copy_dir_recursive(entry, dest, log));
    } else {
      fs::copy_file(entry, dest, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("copy " + path_text(entry) + " → " + path_text(dest) + ": " + os_error_text(ec.value()));
    }
  }
  log.push_back("Скопировано из " + path_text(from));
  return {};
}

Result<model::LbwDeployResult> lbw_deploy_bridge(std::uint16_t port) {
  auto node = find_node();
  if (!node) return fail("Node.js не найден — установите пакеты nodejs и npm");
  fs::path root = TRY(local_bridge_dir());
  std::vector<std::string> log;
  log.push_back("Каталог моста: " + path_text(root));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("Не удалось создать каталог " + path_text(root) + ": " + os_error_text(ec.value()));
  log.push_back("Каталог создан");

  auto sources = bridge_sources();
  // Sources count as deployed only when both server.js and package.json exist. Otherwise the
  // carried sources are copied over whatever is there, and the stub is written only when there are
  // none.
  if (exists_any(root / "server.js") && exists_any(root / "package.json")) {
    log.push_back("Исходники моста уже развёрнуты");
  } else if (sources) {
    log.push_back("Источник: " + path_text(*sources));
    TRY(copy_dir_recursive(*sources, root, log));
  } else {
    log.push_back("ПРЕДУПРЕЖДЕНИЕ: исходники моста не найдены в бандле приложения");
    log.push_back("Создаю минимальный stub-мост (только /health). Для полного функционала добавьте исходники в бандл.");
    if (auto w = write_text(root / "server.js", stub_server(port)); !w) return fail("Запись stub server.js: " + w.error());
    if (auto w = write_text(root / "package.json", stub_package()); !w)
      return fail("Запись stub package.json: " + w.error());
    log.push_back("Stub-мост создан (только /health). Замените server.js полной версией.");
  }

  // Any existing node_modules entry skips the install entirely.
  if (exists_any(root / "node_modules")) {
    log.push_back("node_modules уже есть");
  } else {
    log.push_back("Устанавливаю зависимости (npm install)...");
    // An npm beside the found node is preferred, so /usr/local/bin/node leads to
    // /usr/local/bin/npm; otherwise the bare name is run. npm gets wizard_path() as its PATH.
    fs::path beside = fs::path(*node).parent_path() / "npm";
    process::Invocation plan;
    plan.program = exists_any(beside) ? path_text(beside) : "npm";
    plan.args = {"install", "--omit=dev", "--no-audit", "--no-fund"};
    plan.cwd = path_text(root);
    plan.env = process::environment_with({{"PATH", wizard::wizard_path()}});
    auto out = wizard::run_tool(plan, wizard::npm_limit());
    if (!out) return fail("npm install: " + wizard::failure_text(out.error(), wizard::npm_limit()));
    // Logs the non-blank lines of stdout, then stderr. These lines are lost if the exit-code check
    // below fails, since a failure returns only text.
    for (const auto* stream : {&out->out, &out->err})
      for (const auto& line : wizard::lines_of(model::lossy_utf8(*stream)))
        if (!wizard::trimmed(line).empty()) log.push_back("  npm: " + line);
    if (out->exit_code != 0) return fail("npm install провалился (код " + std::to_string(out->exit_code) + ")");
    log.push_back("Зависимости установлены");
  }

  // .env is rewritten on every run, so a repeated deploy changes the port.
  std::string env = "BRIDGE_PORT=" + std::to_string(port) + "\nBRIDGE_HOST=127.0.0.1\n";
  if (auto w = write_text(root / ".env", env); !w) return fail("Не удалось записать .env: " + w.error());
  log.push_back("Конфиг: BRIDGE_PORT=" + std::to_string(port) + ", BRIDGE_HOST=127.0.0.1");
  // Created only when absent, so a list written by the discovery step survives a repeated deploy.
  if (!exists_any(root / "agents.json")) {
    if (auto w = write_text(root / "agents.json", R"({"agents":[],"timeoutSec":120})"); !w)
      return fail("Не удалось создать agents.json: " + w.error());
    log.push_back("agents.json создан (пустой)");
  }
  log.push_back("Мост готов к запуску на 127.0.0.1:" + std::to_string(port));
  return model::LbwDeployResult{true, path_text(root), port, std::move(log)};
}

#ifdef NOVRA_TEST_HOOKS
namespace testing {
void set_node_candidates(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(settings().mu);
  settings().node_candidates = std::move(paths);
}
void set_tool_limits(std::chrono::milliseconds npm, std::chrono::milliseconds other) {
  std::lock_guard lock(settings().mu);
  settings().npm = npm;
  settings().other = other;
}
}  // namespace testing
#endif

}  // namespace novra::hosting
