// Which IPv4 address of this computer phones are offered: the one the phone
// API listens on and the pairing QR names.
//
// What callers can rely on:
// - A Tailscale address (100.64.0.0/10) wins over everything else; then the
//   address of the interface the system would route the Internet through,
//   when that is a Tailscale or private-LAN one; then the first private-LAN
//   address listed. Nothing else (public, link-local, loopback) is offered.
// - Nothing here fails: no usable address is simply none.
// - Every call looks at the interfaces afresh (they change when the computer
//   moves between networks); nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace novra::phone {

// 100.64.0.0/10: four dot-separated parts, the first two unsigned 8-bit
// decimals (a leading "+" accepted), 100 and 64..127.
bool is_tailscale_ip(std::string_view text);
// 192.168.x.x, 10.x.x.x, or 172.16.x.x to 172.31.x.x (by text prefix; the
// second octet of 172 must read as 16..31 and be followed by two more parts).
bool is_lan_ip(std::string_view text);

// The local address of the route to the Internet (a UDP socket connected to
// a public address, which sends nothing), or none.
std::optional<std::string> route_probe_address();

// The choice itself, on a given address list and probe result: the first
// Tailscale address listed; else the probed address when it is Tailscale or
// LAN; else the first LAN address listed; empty texts and "127.0.0.1" are
// skipped.
std::optional<std::string> choose_host_ip(const std::vector<std::string>& listed,
                                          const std::optional<std::string>& probed);

// choose_host_ip over this computer's interfaces and route. The probe runs
// only when no Tailscale address is listed.
std::optional<std::string> host_ip();

#ifdef NOVRA_TEST_HOOKS
// Test-only: host_ip answers `address` (an address, or none) instead of
// looking at the system, until use_system(). The environment variable
// NOVRA_TEST_PHONE_ADDRESS, read at the first call, does the same for
// whole-program tests (empty: none). Tests use a loopback address such as
// 127.0.0.2, which the server can really listen on.
namespace host_address_testing {
void set_address(std::optional<std::string> address);
void use_system();
}
#endif

}  // namespace novra::phone
