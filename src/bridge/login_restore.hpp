// Filling in the login of a stored session that lacks it, from the bridge's
// "/auth/me" answer (same company account only). Runs once at every start
// and whenever the ZURA sign-in needs the NOVRA person.
#pragma once

#include <optional>

#include "bridge/session_file.hpp"
#include "result.hpp"

namespace novra::bridge {

// nullopt: no usable session. Otherwise the session's fields with the login
// filled in, or an error text.
Result<std::optional<BridgeSessionFields>> restore_session_login();

// The start-up pass: one attempt, a failure is only logged.
void restore_old_session_login();

// Starts the one-pass start-up thread.
void restore_login_thread_spawn();

}  // namespace novra::bridge
