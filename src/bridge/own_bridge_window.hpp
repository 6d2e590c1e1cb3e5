// The window's session on this computer's own bridge (host mode): moving the
// window there with the owner key, the request that obtains such a session,
// and the questions host mode asks about it.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::bridge {

// POST {address}/local/session with the owner key (15 s, no redirects): the
// answer object (with a non-empty "sessionToken"), or an error text.
Result<nlohmann::json> bridge_local_session_login(std::string_view address, std::string_view owner_key);

// Command body: moves the window onto the own bridge when due (waits up to
// 12 s for it). True when moved by this call.
Result<bool> bridge_local_login_if_due();

// Obtains a window session and stores it; a change of person sets the
// previous conversations aside.
Status own_bridge_window_login(std::string_view address, std::string_view owner_key);

// Host mode has a bridge port and the stored session is not a usable window
// session on `own_address`.
bool own_bridge_move_due(const std::filesystem::path& session_file, std::string_view own_address);

// Whether the stored session is a window session on the own bridge.
bool host_session_is_local();

#ifdef NOVRA_TEST_HOOKS
// Shortens the wait for the own bridge (12 s) and its polling pause (300 ms).
void testing_set_own_bridge_wait(std::chrono::milliseconds deadline, std::chrono::milliseconds pause);
#endif

}  // namespace novra::bridge
