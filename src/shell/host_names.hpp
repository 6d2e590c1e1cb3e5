// The names under which this computer is reached from other machines: its
// local IPv4 addresses and its host name. Nothing here fails: a name that
// cannot be read is simply not among them, and every call looks afresh (the
// addresses change when the computer moves between networks).
#pragma once

#include <string>
#include <vector>

namespace novra {

// The IPv4 addresses of the interfaces that are up and connected, loopback
// interfaces left out, in the system's order (repeats possible).
std::vector<std::string> local_ipv4_addresses();

// This computer's local IPv4 addresses (local_ipv4_addresses) and its host
// name from HOSTNAME and from the system, trimmed and in lower case, each
// also with the part before its first dot; each name once. "localhost" and
// 127.0.0.1 are never among them.
std::vector<std::string> this_computer_names();

}  // namespace novra
