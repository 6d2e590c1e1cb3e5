// Sign-in with a connection link: the link's key becomes the session token of
// a link session (no refresh token, no expiry) after the bridge said whom the
// key belongs to.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::bridge {

// Command body: {"bridge", "login", "ok": true, "tenant"} or one error text;
// "LINK:<code>" texts are codes the window translates.
Result<nlohmann::json> bridge_link_login(const std::string& link);

}  // namespace novra::bridge
