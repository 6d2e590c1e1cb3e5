// Password sign-in, bridge.json, and the lock that lets one sign-in flow run
// at a time.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http/client.hpp"
#include "result.hpp"

namespace novra::bridge {

// LOGIN_LOCK: held by the password and link sign-ins, the sign-outs and the
// move onto this computer's own bridge.
std::mutex& login_lock();

// <profile>/.novra-agents/bridge.json (nothing is created).
Result<std::filesystem::path> bridge_profile_path();

// The "url" of bridge.json through canonical_bridge_base, or the main
// entrance when there is none.
Result<std::string> load_bridge_profile_url();

// Command body: {"bridge", "ok": true, "tenant"} or one error text
// ("RATE_LIMITED:<seconds>" for a 429).
Result<nlohmann::json> bridge_login(const std::string& login, const std::string& password,
                                    const std::optional<std::string>& url);

// The wait in seconds after a 429: the Retry-After header, else the body's
// "retryAfter" / "retryAfterSec" / "retry_after", else 900.
unsigned long long rate_limit_wait(const http::Response& answer);

// Plain http is allowed for a password only to this computer.
bool is_loopback_http(std::string_view url);

}  // namespace novra::bridge
