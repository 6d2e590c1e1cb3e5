// The local-bridge wizard: installs a bridge server for this user under
// $XDG_DATA_HOME/NOVRA/bridge (by default ~/.local/share/NOVRA/bridge) and
// keeps it running as a systemd user service. Six steps, each a command the
// user may repeat; nothing is kept between them, and none uses host mode's
// folder. Every result carries the step's log (Russian lines); a failing
// step answers only its error text.
//
// Every outside tool runs with an explicit argument list and a time limit
// (npm install 15 minutes, every other tool 60 s) and is ended when it
// passes it. Values put into generated files are encoded for their format:
// the create-user script gets JSON strings, the service file the escapes
// of systemd's unit syntax. Copies never follow links.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/host_results.hpp"
#include "result.hpp"

namespace novra::hosting {

// The install root, or "Не удалось определить домашнюю директорию".
Result<std::filesystem::path> local_bridge_dir();
// The path of a Node.js program, or nothing.
std::optional<std::string> find_node();

model::LbwEnvCheck lbw_check_env();
Result<model::LbwDeployResult> lbw_deploy_bridge(std::uint16_t port);
Result<model::LbwCreateUserResult> lbw_create_user(const std::string& login, const std::string& password);
Result<model::LbwDiscoverResult> lbw_discover_agents();
Result<model::LbwLaunchAgentResult> lbw_register_launchagent(std::uint16_t port);
model::LbwBridgeStatus lbw_bridge_status(std::uint16_t port);

// Pieces the steps are made of.
Status copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::vector<std::string>& log);
std::string unique_agent_id(std::string_view text, std::set<std::string>& given);
std::optional<std::uint32_t> port_listener_pid(std::uint16_t port);
// The create-user script for an auth module and a login.
std::string create_user_script(const std::filesystem::path& auth_js, const std::filesystem::path& users_json,
                               const std::string& login);
// The unit file of the service, or why a path cannot be written into one.
Result<std::string> bridge_service_unit(const std::string& node, const std::filesystem::path& root,
                                        const std::filesystem::path& log_dir, std::uint16_t port);

#ifdef NOVRA_TEST_HOOKS
namespace testing {
// Replaces the fixed Node.js paths tried before `which` (empty: none).
void set_node_candidates(std::optional<std::vector<std::string>> paths);
// Replaces the tool time limits (npm install, every other tool).
void set_tool_limits(std::chrono::milliseconds npm, std::chrono::milliseconds other);
}  // namespace testing
#endif

}  // namespace novra::hosting
