// Starting host mode's two children from the resource folder: the bridge
// server with its environment, and the tunnel client with the rendezvous
// settings and the pre-shared key; each goes into its slot (children.hpp).
//
// What callers can rely on:
// - Each child's output is appended to logs/bridge.log or logs/publisher.log
//   in the host folder; a log past 4 MiB is moved to "<name>.1" when the
//   next child starts.
// - The pre-shared key reaches the tunnel client the way its "-h" text
//   offers (psk_mode.hpp), never through a shell.
#pragma once

#include <cstdint>
#include <filesystem>

#include "model/host_records.hpp"
#include "result.hpp"

namespace novra::hosting {

// <resource folder>/resources/host; "resource_dir: {}".
Result<std::filesystem::path> host_resource_dir();
// The build carries the bridge server's programs (node and bridge/server.js
// in the host resources). A build without them has no office of this
// computer: nothing will ever start, so the window offers none.
bool host_resources_present();
Status host_start_bridge(const model::HostState& state);
Status host_start_publisher(const model::HostState& state);

// HOST_BRIDGE_PORT: the port of the last successful bridge start.
std::uint16_t host_bridge_port();

}  // namespace novra::hosting
