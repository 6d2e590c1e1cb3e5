// The phone API server: a plain HTTP/1.1 listener on the address phones are
// offered (host_ip) and apiPort, switched on, off and moved by config.json.
//
// What callers can rely on:
// - api_server_apply_config brings the server in line with config.json and
//   returns once a server that had to stop has stopped listening (its port
//   is free again). Unchanged settings change nothing and log nothing.
// - When the chosen address cannot be listened on, the server listens on
//   127.0.0.1 and tries the address again every 30 s; a computer that moves
//   to another address gets a new listener within 30 s.
// - Every request is screened before a handler sees it: the Host header
//   (and Origin, when present) must name this computer (403), at most 32
//   requests are handled at once (503 beyond), and an address blocked for
//   failed logins gets 429 on the login route without a handler. A request
//   that waits for its body holds no place among the 32: a client that
//   sends slowly keeps nobody else from an answer.
// - Slow or idle clients cannot hold the server: a request's headers must
//   arrive within 10 s, its body within 30 s, its answer must be taken
//   within 30 s, at most 512 connections are open, and a keep-alive
//   connection idle for 5 s is closed.
// - One address holds at most 16 of the open connections. A phone's HTTP
//   stack keeps four to six to one server, so no phone comes near it; one
//   device or one attacker that opens slow connections by the hundred keeps
//   the rest free for everybody else (it takes 32 addresses to fill the
//   512), and holds at most half of the places in flight. A connection
//   beyond its address's share, or beyond the 512, is answered 503 by the
//   listener at once, without reading it and without a thread of its own.
// - After an answer whose request body was not read to its end (cut at
//   1 MiB, or refused before reading), the connection is closed.
// - Handlers run on the connection's own thread; the listener never waits
//   for one. Nothing stops the server at exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace novra::phone {

inline constexpr unsigned kMaxRequestsInFlight = 32;
inline constexpr int kMaxOpenConnections = 512;
inline constexpr unsigned kMaxConnectionsPerPeer = 16;

void api_server_apply_config();

// The port being listened on right now (apiPort 0 gives one of the
// system's choosing), or none while no listener is open.
std::optional<std::uint16_t> api_server_port();

#ifdef NOVRA_TEST_HOOKS
namespace api_server_testing {
// Shorter read limits for one test (header, body); reset() puts 10 s / 30 s back.
void set_read_limits(std::chrono::milliseconds headers, std::chrono::milliseconds body);
void reset();
// Requests handled right now.
unsigned requests_in_flight();
// Requests waiting for their bodies (they hold no place among those in flight).
unsigned requests_reading_body();
// Connections open right now.
int open_connections();
// One address's share of the open connections in place of 16, until reset():
// for load tests whose many clients all come from one loopback address.
void set_connections_per_peer(unsigned n);
}  // namespace api_server_testing
#endif

}  // namespace novra::phone
