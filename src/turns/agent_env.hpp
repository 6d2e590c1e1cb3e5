// The environment of a local agent process: what it inherits from this
// application, minus the bridge's own secrets, plus proxy settings, and the
// API variables of an agent with its own API address.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "shell/process.hpp"
#include "turns/records.hpp"

namespace novra::turns {

// A prepared child: program, arguments, the whole environment, folder.
struct ProcessDescription {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;

  // This process's environment, unchanged.
  static ProcessDescription inheriting(std::string program);
  process::Invocation plan() const;
};

// Removes inherited variables named "BRIDGE_..." or whose value holds
// "owner.key", "connections.key" or "relay.key".
void bridge_secrets_in_env(ProcessDescription& desc);

struct AgentApiSettings {
  std::string baseUrl;  // trimmed, trailing "/" removed
  std::string keyFile;  // trimmed
};

// None when the agent has neither apiBaseUrl nor apiKeyFile.
Result<std::optional<AgentApiSettings>> validate_agent_api(const Agent& agent);
// Sets ANTHROPIC_AUTH_TOKEN from the key file, ANTHROPIC_BASE_URL, the three
// default-model variables and NO_PROXY; removes ANTHROPIC_API_KEY.
Status agent_claude_env(const AgentApiSettings& api, ProcessDescription& desc, std::string_view model);
// Routes the agent through a local proxy on 127.0.0.1:1091 when one listens
// (probed at most once a minute), else removes the proxy variables; always
// writes the bypass list.
void proxy_env_for_agent(ProcessDescription& desc);
std::string merge_no_proxy(std::string_view existing, const std::optional<std::string>& extra);
std::optional<std::string> api_url_host(std::string_view url);

#ifdef NOVRA_TEST_HOOKS
namespace agent_env_testing {
// Forgets the cached proxy probe and probes this port instead of 1091.
void reset_proxy_probe(int port);
}  // namespace agent_env_testing
#endif

}  // namespace novra::turns
