// The sweep of host-mode children that a dead instance of this application
// left behind: a bridge server or tunnel client of the same user whose
// BRIDGE_PARENT_PID no longer runs. Another running instance keeps its own.
#pragma once

#include <string_view>

namespace novra::hosting {

// Ends such children (SIGTERM, SIGKILL after the children's grace), logging
// each one under "host" with `reason`.
void host_kill_stale_child(std::string_view reason);

}  // namespace novra::hosting
