// The three process-wide HTTP clients that every request of the application
// to a bridge, an agent server or another service uses. Each is created on
// first use and lives for the process; any thread may use them at once.
#pragma once

#include <chrono>

#include "http/client.hpp"

namespace novra::bridge {

// Connect time-out of the shared clients; the failover texts quote it.
inline constexpr int kConnectTimeoutSec = 4;

// Follows up to five redirects, opens a new connection per request.
const http::Client& http_agent();
// As http_agent, but follows no redirects: a 3xx comes back as it is.
const http::Client& http_agent_alt();
// For server-sent event streams: as http_agent plus a 45-second read
// time-out (a stream that sends nothing for that long fails as timed out).
const http::Client& http_agent_stream();

#ifdef NOVRA_TEST_HOOKS
// Shortens the stream client's read time-out; call before streams start.
void testing_set_stream_read_timeout(std::chrono::milliseconds timeout);
#endif

}  // namespace novra::bridge
