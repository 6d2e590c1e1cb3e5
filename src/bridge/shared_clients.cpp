/*
 * Builds the shared HTTP clients from one set of base options; each lives in a function-local
 * static, so it is made on first call and its construction is thread-safe.
 */
#include "bridge/shared_clients.hpp"

namespace novra::bridge {
namespace {

http::ClientOptions base_options() {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(kConnectTimeoutSec);
  o.follow_redirects = true;
  o.max_redirects = 5;
  o.reuse_connections = false;
  return o;
}

// Kept non-const, unlike the others, so the test hook can replace it; http_agent_stream hands it
// out only as const.
http::Client& stream_client() {
  static http::Client client([] {
    auto o = base_options();
    o.read_timeout = std::chrono::seconds(45);
    return o;
  }());
  return client;
}

}  // namespace

const http::Client& http_agent() {
  static const http::Client client(base_options());
  return client;
}

const http::Client& http_agent_alt() {
  static const http::Client client([] {
    auto o = base_options();
    o.follow_redirects = false;
    return o;
  }());
  return client;
}

const http::Client& http_agent_stream() { return stream_client(); }

#ifdef NOVRA_TEST_HOOKS
void testing_set_stream_read_timeout(std::chrono::milliseconds timeout) {
  auto o = stream_client().options();
  o.read_timeout = timeout;
  stream_client() = http::Client(o);
}
#endif

}  // namespace novra::bridge
