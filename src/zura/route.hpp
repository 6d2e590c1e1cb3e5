// Which service token a conversation call for a hired agent carries.
//
// A conversation operation for a hired agent ("zura~" id) opens a route on
// its own thread before its first request and closes it before it returns,
// on every path (the bridge code's route guards do both around the blocking
// call). While open, the shared token lookup gives a request to the service
// the token stored with that agent in agents.json, not whatever sign-in is
// current. Routes nest: closing an inner one gives the outer one back, so an
// operation that calls another never loses its own token.
#pragma once

#include <string>

#include "result.hpp"

namespace novra::zura {

// False (nothing changes) for an id without the "zura~" prefix. Otherwise
// opens a route with the agent's connector token (the id before a "/" of a
// sub-agent; "" when agents.json has no such agent or no token) and answers
// true; the caller closes it with route_clear.
bool is_hired_agent_id(const std::string& agent_id);

// Closes the thread's innermost route (nothing when none is open).
void route_clear();

// The token for a request of this thread to the service: the open route's
// token ("Вход в ZURA сменился — откройте агента заново" when it has none),
// else the current sign-in's ("Войдите в ZURA" without one).
Result<std::string> session_token_for_route();

// Routes opened and not yet closed, on all threads (tests check that every
// operation closes its own).
int open_routes();

}  // namespace novra::zura
