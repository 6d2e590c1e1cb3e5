// Questions the window asks of the signed-in bridge: is it reachable, who am
// I there, and which agents does the account have.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::bridge {

// Any HTTP answer from "{bridge}/" (6 s) means reachable.
Status bridge_ping();

// {"status", "body"} of GET {bridge}/auth/me, handed to the window as it came.
Result<nlohmann::json> bridge_auth_me();

// Fetches the account's agents from the bridge and makes agents.json mirror
// them (hired ZURA agents stay). The answer is the converted bridge agents as
// the compact JSON text of an agent list.
Result<std::string> bridge_fetch_agents();

}  // namespace novra::bridge
