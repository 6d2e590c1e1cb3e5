// What the window and its neighbours learn about the hosted bridge: the
// status line of the host panel, the children's log tails, owner access to
// the own bridge, and the window-local mark of host.json.
#pragma once

#include <cstdint>
#include <string>

#include "result.hpp"

namespace novra::hosting {

// `HostModeStatus` as compact JSON. Sends at most one health request
// (1.5 s); the rest is a few file reads. Its last member, `hostResources`,
// says whether this build carries the bridge server at all: without it the
// window shows no office of this computer, and the start problem (which
// names the missing files) stays in the settings' host section and the log.
Result<std::string> host_status();
// The last 40 lines of bridge.log and publisher.log under "=== name ===".
Result<std::string> host_logs();

enum class OwnerAccessKind { NotHost, NotReady, Ready };
struct OwnerAccess {
  OwnerAccessKind kind = OwnerAccessKind::NotHost;
  std::string base_url;  // "http://127.0.0.1:{port}" when Ready
  std::string owner_key; // the 64 hex digits of owner.key when Ready
};
// Ready only while the bridge server we started runs on host.json's port and
// answered its health request within the last 2 s (the launcher confirms
// it every second). Reads two small files; no network request.
OwnerAccess host_owner_access();

// `windowLocal` of host.json; false when it cannot be read.
bool host_window_local();
// Sets the mark; clearing it without a host.json succeeds and writes nothing.
Status host_set_window_local(bool on);

// How much of a log's end status and logs read.
inline constexpr std::uint64_t kLogTailBytes = 64u * 1024u;

}  // namespace novra::hosting
