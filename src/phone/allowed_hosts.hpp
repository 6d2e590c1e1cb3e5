// The names under which this computer is reached from other machines.
#pragma once

#include <string>
#include <vector>

namespace novra::phone {

// This computer's local IPv4 addresses (local_ipv4_addresses) and its host
// name from HOSTNAME and from the system, trimmed and in lower case, each
// also with the part before its first dot; each name once. "localhost" and
// 127.0.0.1 are never among them.
std::vector<std::string> api_allowed_hosts();

}  // namespace novra::phone
