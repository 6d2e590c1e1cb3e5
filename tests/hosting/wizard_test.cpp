// The local-bridge wizard with the real tools: node, npm (offline), tmux on
// a private socket folder, curl and lsof; systemctl is a recording stand-in
// first on PATH.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "hosting/local_bridge.hpp"
#include "shell/process.hpp"
#include "support/host_rig.hpp"
#include "support/temp_home.hpp"
#include "support/test_time.hpp"

namespace {

namespace fs = std::filesystem;
namespace hosting = novra::hosting;
using namespace std::chrono_literals;
using nlohmann::json;
using novra::test::read_file;
using novra::test::write_file;

void write_program(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

class Wizard : public novra::test::TempHomeTest {
 protected:
  // Saves each variable the tests change, storing nullopt for unset ones. It then keeps npm
  // offline with a cache inside the temporary home, so npm install never reaches the network.
  Wizard() {
    for (const char* name : {"PATH", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "TMUX_TMPDIR",
                             "npm_config_offline", "npm_config_cache", "npm_config_update_notifier"})
      if (const char* v = std::getenv(name)) saved_[name] = v;
      else saved_[name] = std::nullopt;
    ::setenv("npm_config_offline", "true", 1);
    ::setenv("npm_config_cache", (home.path() / ".npm").c_str(), 1);
    ::setenv("npm_config_update_notifier", "false", 1);
  }
  // Restores each saved variable or unsets it, and resets the node candidates and the tool limits
  // to the values given here.
  ~Wizard() override {
    for (const auto& [name, v] : saved_)
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    hosting::testing::set_node_candidates(std::nullopt);
    hosting::testing::set_tool_limits(15min, 60s);
  }
  // An install root whose path holds characters that scripts and service
  // files reserve.
  fs::path odd_data_home() {
    // The folder name holds a quote, percent sign, space and dollar sign. The wizard's bridge
    // folder is derived from XDG_DATA_HOME as NOVRA/bridge.
    fs::path data = home.path() / "d'at%a $x";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    return data / "NOVRA" / "bridge";
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Wizard, TheEnvironmentCheckFindsNodeOrSaysWhatIsMissing) {
  auto env = hosting::lbw_check_env();
  EXPECT_TRUE(env.ok);
  EXPECT_EQ(env.nodePath, "/usr/bin/node");
  EXPECT_TRUE(env.nodeVersion.value_or("").starts_with("v"));
  EXPECT_EQ(env.bridgeDir, (home.path() / ".local/share/NOVRA/bridge").string());
  // The chosen port lies between 8787 and 8806 inclusive.
  EXPECT_GE(env.port, 8787);
  EXPECT_LE(env.port, 8806);
  EXPECT_TRUE(env.issues.empty());

  // An empty candidate list plus a PATH of an empty folder leaves no node. The environment check
  // then reports exactly one issue.
  hosting::testing::set_node_candidates(std::vector<std::string>{});
  fs::create_directories(home.path() / "empty");
  ::setenv("PATH", (home.path() / "empty").c_str(), 1);
  auto none = hosting::lbw_check_env();
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.nodePath, std::nullopt);
  EXPECT_EQ(none.issues.size(), 1u);
  // Each later step fails at once with its own node-not-found message instead of running anything.
  EXPECT_EQ(hosting::lbw_deploy_bridge(8787).error(), "Node.js не найден — установите пакеты nodejs и npm");
  EXPECT_EQ(hosting::lbw_create_user("anna", "secret1").error(), "Node.js не найден");
  EXPECT_EQ(hosting::lbw_register_launchagent(8787).error(), "Node.js не найден");
}

// The bundle holds no bridge sources here, so deploy writes a stub (package.json, server.js), runs
// npm and logs its output with an "  npm: " prefix.
TEST_F(Wizard, DeployWritesAStubRunsNpmAndASecondRunRedoesOnlyTheConfig) {
  fs::path root = odd_data_home();
  auto first = hosting::lbw_deploy_bridge(8790).value();
  EXPECT_EQ(first.bridgeDir, root.string());
  auto has = [](const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  };
  EXPECT_TRUE(has(first.log, "ПРЕДУПРЕЖДЕНИЕ: исходники моста не найдены в бандле приложения"));
  EXPECT_TRUE(has(first.log, "Stub-мост создан (только /health). Замените server.js полной версией."));
  EXPECT_TRUE(std::any_of(first.log.begin(), first.log.end(), [](auto& l) { return l.starts_with("  npm: "); }));
  // .env holds only the port and host, one per line. agents.json starts empty with a timeout of
  // 120.
  EXPECT_EQ(read_file(root / ".env"), "BRIDGE_PORT=8790\nBRIDGE_HOST=127.0.0.1\n");
  EXPECT_EQ(read_file(root / "agents.json"), R"({"agents":[],"timeoutSec":120})");
  EXPECT_EQ(json::parse(read_file(root / "package.json"))["name"], "novra-bridge-stub");

  // The stub answers its health request.
  novra::process::Invocation plan;
  // The stub is started on port 0. Its stdout is polled in 100 ms steps until a full line arrives
  // or 30 s pass, and a read of 0 or an error ends the loop.
  plan.program = "/usr/bin/node";
  plan.args = {(root / "server.js").string()};
  plan.env = novra::process::environment_with({{"BRIDGE_PORT", "0"}});
  auto stub = novra::process::Child::start(plan).value();
  std::string said;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until;) {
    pollfd p{stub.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[256];
    ssize_t n = ::read(stub.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  stub.terminate();
  EXPECT_TRUE(said.starts_with("[novra-bridge-stub] listening on 127.0.0.1:")) << said;

  // With node_modules present, npm is skipped. agents.json is left as is even though it is
  // invalid, and only the config is rewritten, with port 8791.
  fs::create_directories(root / "node_modules");
  write_file(root / "agents.json", "not json");
  auto second = hosting::lbw_deploy_bridge(8791).value();
  EXPECT_EQ(second.log, (std::vector<std::string>{"Каталог моста: " + root.string(), "Каталог создан",
                                                  "Исходники моста уже развёрнуты", "node_modules уже есть",
                                                  "Конфиг: BRIDGE_PORT=8791, BRIDGE_HOST=127.0.0.1",
                                                  "Мост готов к запуску на 127.0.0.1:8791"}));
  EXPECT_EQ(read_file(root / "agents.json"), "not json");
}

TEST_F(Wizard, TheSourcesAreCopiedWithoutFollowingLinksAndAFailedNpmWritesNoConfig) {
  novra::test::HostRig rig(home.path() / "res", false);
  fs::path src = rig.host() / "bridge";
  write_file(src / "server.js", "// full bridge\n");
  write_file(src / "package.json", "{bad json");
  write_file(src / ".git" / "HEAD", "x");
  write_file(src / "lib" / "node_modules" / "dep.js", "x");
  write_file(src / "lib" / "auth.js", "export const a = 1;\n");
  // The link points at its own parent. Copying it as a link, not following it, avoids endless
  // recursion.
  fs::create_directory_symlink("..", src / "lib" / "loop");  // a link round in a circle
  fs::path root = home.path() / ".local/share/NOVRA/bridge";

  // The broken package.json makes npm install exit with code 1. No .env is written, but files
  // already copied remain.
  auto failed = hosting::lbw_deploy_bridge(8787);
  EXPECT_EQ(failed.error(), "npm install провалился (код 1)");
  EXPECT_FALSE(fs::exists(root / ".env"));
  EXPECT_EQ(read_file(root / "lib" / "auth.js"), "export const a = 1;\n");
  EXPECT_TRUE(fs::is_symlink(root / "lib" / "loop"));
  EXPECT_EQ(fs::read_symlink(root / "lib" / "loop"), "..");
  // .git and any nested node_modules are left out of the copy.
  EXPECT_FALSE(fs::exists(root / ".git"));
  EXPECT_FALSE(fs::exists(root / "lib" / "node_modules"));
}

TEST_F(Wizard, AToolThatNeverEndsIsStopped) {
  fs::path bin = home.path() / "nodebin";
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/node", bin / "node");
  // npm is replaced by a script that sleeps 300 s, and node is reached through a link in the same
  // folder.
  write_program(bin / "npm", "#!/bin/sh\nsleep 300\n");
  hosting::testing::set_node_candidates(std::vector<std::string>{(bin / "node").string()});
  // Both limits are set to 1 s, so deploy must stop npm and report it long before the script would
  // end.
  hosting::testing::set_tool_limits(1s, 1s);
  auto t0 = std::chrono::steady_clock::now();
  auto result = hosting::lbw_deploy_bridge(8787);
  // Deploy stops after the failed npm step, so no .env is written.
  EXPECT_EQ(result.error(), "npm install: не завершился за 1 с и остановлен");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, novra::test::scaled(10s));
  EXPECT_FALSE(fs::exists(home.path() / ".local/share/NOVRA/bridge/.env"));
}

TEST_F(Wizard, UsersReachTheBridgesOwnCodeExactlyAsTyped) {
  fs::path root = odd_data_home();
  // Before deploy there is no bridge code, so user creation is refused.
  EXPECT_EQ(hosting::lbw_create_user("anna", "secret1").error(), "Сначала необходимо развернуть мост (шаг 2)");
  write_file(root / "auth.js", R"(import fs from 'fs';
export async function createUser({ login, password, tenantId }) {
  const file = process.env.BRIDGE_USERS;
  const users = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : [];
  if (users.some((u) => u.login === login)) throw new Error('Пользователь ' + login + ' уже существует');
  if (password === 'weakpw') throw new Error('Пароль слишком простой');
  users.push({ login, password, tenantId });
  fs.writeFileSync(file, JSON.stringify(users));
  return { login, tenantId };
}
)");
  // The logins hold a quote, a backslash, a newline, text shaped like JavaScript, and non-ASCII
  // bytes. Each must reach auth.js and users.json unchanged.
  std::vector<std::string> logins = {"a\"b", "c\\d", "e\nf", "'); process.exit(9); ('", "ж\xe2\x80\xa8з"};
  for (const auto& login : logins) {
    auto made = hosting::lbw_create_user(login, "pa$s\"wo'rd");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->log, (std::vector<std::string>{"Создаю пользователя '" + login + "'...",
                                                   "Пользователь '" + login + "' создан (тенант: local)",
                                                   "Учётная запись готова"}));
  }
  auto users = json::parse(read_file(root / "users.json"));
  ASSERT_EQ(users.size(), logins.size());
  for (std::size_t i = 0; i < logins.size(); ++i) {
    EXPECT_EQ(users[i]["login"], logins[i]);
    EXPECT_EQ(users[i]["password"], "pa$s\"wo'rd");
    EXPECT_EQ(users[i]["tenantId"], "local");
  }
  // An existing login is reported as reused, not treated as an error. Errors thrown by auth.js
  // come back as their own message text.
  EXPECT_EQ(hosting::lbw_create_user("a\"b", "secret1").value().log[1], "Пользователь 'a\"b' уже существует — используем его");
  EXPECT_EQ(hosting::lbw_create_user("bob", "weakpw").error(), "Пароль слишком простой");
  // A blank login and a 5-character password are refused before the bridge code runs, since 6 is
  // the minimum length.
  EXPECT_EQ(hosting::lbw_create_user(" \t", "12345").error(), "Логин не может быть пустым");
  EXPECT_EQ(hosting::lbw_create_user("bob", "12345").error(), "Пароль должен быть не короче 6 символов");
}

// Only four agents come out: ops, work, work-2 and bot.
TEST_F(Wizard, DiscoveryFindsFoldersScriptsAndTheirTmuxSessions) {
  fs::path h = home.path();
  fs::create_directories(h / ".local/share/NOVRA/bridge");
  // The name is taken from "# Ops Team". "#notitle" has no space after the hash and "## sub" is a
  // second-level heading, so neither is used.
  write_file(h / ".claude-ops" / "CLAUDE.md", "#notitle\n## sub\n# Ops Team\n");
  fs::create_directories(h / ".claude-Work");
  // .claude-Work and .claude-work both lowercase to work, so the second becomes work-2.
  fs::create_directories(h / ".claude-work");
  fs::create_directories(h / ".claude-");
  // A bare ".claude-", a folder named .claude-settings.json and the regular file .claude-notes
  // yield no agent.
  fs::create_directories(h / ".claude-settings.json");
  write_file(h / ".claude-notes", "a file");
  write_file(h / "start-ops.sh", "#!/bin/sh\n");
  // start-Bot.sh alone creates agent bot, named Bot, with source start_script and a configDir
  // built from the script's name.
  write_file(h / "start-Bot.sh", "#!/bin/sh\nclaude\n");
  // This script names .claude-ops as its config folder and adds no agent of its own.
  write_file(h / "start-x.sh", "export CLAUDE_CONFIG_DIR=\"" + (h / ".claude-ops").string() + "\"\n");
  // start-.sh has an empty id and is skipped.
  write_file(h / "start-.sh", "");

  // TMUX_TMPDIR gives the sessions a private server, which is killed right after discovery.
  fs::path sockets = h / "tmux";
  fs::create_directories(sockets);
  ::setenv("TMUX_TMPDIR", sockets.c_str(), 1);
  auto tmux = [&](std::vector<std::string> args) {
    novra::process::Invocation plan;
    plan.program = "tmux";
    plan.args = std::move(args);
    return novra::process::run(plan, 30s);
  };
  // ops-main is matched to ops and work_2 to work. opsx and misc stay unmatched and are only
  // logged.
  for (const char* s : {"ops-main", "opsx", "work_2", "misc"}) ASSERT_TRUE(tmux({"new-session", "-d", "-s", s}));

  auto found = hosting::lbw_discover_agents();
  (void)tmux({"kill-server"});
  ASSERT_TRUE(found) << found.error();
  std::map<std::string, novra::model::LbwAgentEntry> by_id;
  for (const auto& a : found->agents) by_id[a.id] = a;
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id["ops"].name, "Ops Team");
  EXPECT_EQ(by_id["ops"].startScript, (h / "start-ops.sh").string());
  EXPECT_EQ(by_id["ops"].tmuxSession, "ops-main");
  EXPECT_TRUE(by_id.contains("work") && by_id.contains("work-2"));
  EXPECT_EQ(by_id["work"].tmuxSession, "work_2");
  EXPECT_EQ(by_id["work-2"].tmuxSession, std::nullopt);
  EXPECT_EQ(by_id["bot"].name, "Bot");
  EXPECT_EQ(by_id["bot"].configDir, h.string() + "/.claude-Bot");
  EXPECT_EQ(by_id["bot"].source, "start_script");
  auto& log = found->log;
  EXPECT_NE(std::find(log.begin(), log.end(), "  tmux: opsx (не сопоставлен с агентом)"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "  tmux: misc (не сопоставлен с агентом)"), log.end());
  // The second-to-last log line gives the total agent count.
  EXPECT_EQ(log[log.size() - 2], "Итого агентов: 4");
  auto file = json::parse(read_file(found->agentsJsonPath));
  EXPECT_EQ(file["_generatedBy"], "NOVRA local bridge wizard");
  EXPECT_EQ(file["agents"].size(), 4u);
  EXPECT_EQ(file["timeoutSec"], 120);
}

TEST_F(Wizard, TheServiceFileEscapesWhatItsFormatReserves) {
  fs::path root = odd_data_home();
  fs::path bin = home.path() / "bin";
  write_program(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> \"" + (home.path() / "systemctl.calls").string() +
                                       "\"\ncase \"$*\" in *enable*) echo 'Failed to connect to bus' >&2; exit 1;; esac\n");
  ::setenv("PATH", (bin.string() + ":" + std::string(std::getenv("PATH"))).c_str(), 1);

  // The failed enable is kept only as a warning. Restart still runs, and the unit path is returned
  // in plistPath.
  auto made = hosting::lbw_register_launchagent(8795).value();
  fs::path unit = home.path() / ".config/systemd/user/novra-bridge.service";
  EXPECT_EQ(made.plistPath, unit.string());
  EXPECT_EQ(made.log, (std::vector<std::string>{"Служба systemd: " + unit.string(),
                                                "systemctl enable warning: Failed to connect to bus",
                                                "Мост запускается на 127.0.0.1:8795"}));
  EXPECT_EQ(read_file(home.path() / "systemctl.calls"),
            "--user daemon-reload\n--user enable --now novra-bridge.service\n--user restart novra-bridge.service\n");
  std::string text = read_file(unit);
  // In ExecStart both the percent sign and the dollar sign are doubled.
  std::string escaped_root = home.path().string() + "/d'at%%a $$x/NOVRA/bridge";
  EXPECT_NE(text.find("ExecStart=\"/usr/bin/node\" \"" + escaped_root + "/server.js\"\n"), std::string::npos) << text;
  // In WorkingDirectory only the percent sign is doubled.
  EXPECT_NE(text.find("WorkingDirectory=" + home.path().string() + "/d'at%%a $x/NOVRA/bridge\n"), std::string::npos);
  // Inside the quoted Environment entries the percent sign is doubled and the dollar sign is kept.
  EXPECT_NE(text.find("\"BRIDGE_PORT=8795\" \"BRIDGE_HOST=127.0.0.1\" \"BRIDGE_USERS=" + home.path().string() +
                      "/d'at%%a $x/NOVRA/bridge/users.json\""),
            std::string::npos);
  EXPECT_NE(text.find("StandardOutput=append:" + home.path().string() + "/.local/state/NOVRA/bridge.log\n"),
            std::string::npos);

  ::setenv("XDG_DATA_HOME", (home.path() / "line\nbreak").c_str(), 1);
  // A newline in the install path cannot be written into the unit file, so registration fails.
  EXPECT_TRUE(hosting::lbw_register_launchagent(8795).error().ends_with("нельзя записать в файл службы systemd"));
}

// A real HTTP server on a free local port answers /health with whatever code the test sets.
TEST_F(Wizard, BridgeStatusAsksCurlAndLsof) {
  httplib::Server server;
  int code = 200;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.status = code;
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(10ms);

  // A 200 answer gives running and a single log line.
  auto up = hosting::lbw_bridge_status(static_cast<std::uint16_t>(port));
  EXPECT_TRUE(up.running);
  EXPECT_EQ(up.log, (std::vector<std::string>{"Мост отвечает на http://127.0.0.1:" + std::to_string(port) +
                                              " (HTTP 200)"}));
  // The listening process is this test process, so the reported pid is getpid().
  EXPECT_EQ(up.pid, static_cast<std::uint32_t>(::getpid()));
  code = 404;
  // A non-200 answer still counts as running, with a warning line followed by the process line.
  auto wrong = hosting::lbw_bridge_status(static_cast<std::uint16_t>(port));
  EXPECT_TRUE(wrong.running);
  EXPECT_EQ(wrong.log.at(0), "Мост вернул HTTP 404 (не 200)");
  EXPECT_TRUE(wrong.log.at(1).starts_with("Процесс запущен (PID " + std::to_string(::getpid()) + ")"));
  server.stop();
  serving.join();

  // Once the server is stopped, curl fails, so the bridge is not running and no pid is reported.
  auto down = hosting::lbw_bridge_status(static_cast<std::uint16_t>(port));
  EXPECT_FALSE(down.running);
  EXPECT_EQ(down.pid, std::nullopt);
  EXPECT_EQ(down.log, (std::vector<std::string>{"curl завершился с ошибкой", "Мост не запущен"}));
}

}  // namespace
