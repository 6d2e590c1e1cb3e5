// The application's one HTTP client: every request to a bridge, an agent
// server or any other service goes through a Client. Blocking calls on the
// caller's thread; a Client holds only its settings and may be shared by any
// number of threads.
//
// What a caller can rely on:
// - the connect time-out and the request's own whole-request time-out bound
//   every call; a client with a read time-out also fails a call whose peer
//   sends nothing for that long;
// - gzip answers are asked for and decoded, unless the request sets
//   "accept-encoding" or "range" itself;
// - proxies of the environment are never used;
// - redirects (when the client follows them, at most five) never carry the
//   "Authorization" header to the next address, and a request with a body is
//   re-sent by a 307/308 only to the same origin (scheme, host and port);
//   otherwise the 3xx answer is returned as it came;
// - a failure without an answer is a TransportError that tells a name that
//   did not resolve and a connection that could not be made (with the
//   operating system's reason) apart from every other failure. Its message
//   is a Russian cause fit for a sentence to the user: a failure before any
//   connection begins "не удалось подключиться к host:port: ", a time-out
//   says "время ожидания", a connection lost midway "соединение разорвано".
//   Its message and detail never hold an address ("scheme://..." becomes
//   "<url>"): a secret in a URL's path never reaches a text or a log line
//   through them (only `url` names the address).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace novra::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request body produced while it is sent (a large upload read from disk),
// so that it never has to be held whole in memory.
struct BodySource {
  using Reader = std::function<std::expected<std::size_t, std::string>(char* out, std::size_t capacity)>;
  // The exact number of bytes the readers yield.
  std::uint64_t size = 0;
  // Starts one pass over the body; every send (a repeat, a followed
  // redirect) opens its own. The reader fills up to `capacity` bytes and
  // answers how many (0 only at the end), or an error text, which ends the
  // call as a transport error with that text.
  std::function<std::expected<Reader, std::string>()> open;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Used in place of `body` when set.
  std::shared_ptr<const BodySource> body_source;
  // Whole-request time-out; zero means none (the client's connect and read
  // time-outs still apply).
  std::chrono::milliseconds timeout{0};
  // Polled while the call waits; answering true ends the call with a
  // TransportError of class Cancelled.
  std::function<bool()> cancelled;
};

struct Response {
  int status = 0;
  Headers headers;   // of the final answer, names as the peer wrote them
  std::string body;  // decoded; empty for a streamed call
  std::string url;   // the address that gave this answer
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

enum class ErrorClass {
  Resolve,    // the host name could not be resolved
  Connect,    // no connection could be made to the host
  Cancelled,  // Request::cancelled answered true
  Other,      // anything after the connection, bad URL, too many redirects ...
};

// The operating system's kind of the innermost I/O error, where one is known.
enum class IoKind { None, TimedOut, WouldBlock, Refused, Other };

struct TransportError {
  ErrorClass cls = ErrorClass::Other;
  IoKind io = IoKind::None;
  std::string message;  // the client's text of the error
  std::string detail;   // the innermost cause (the system's text when known)
  std::string url;      // the address the failing exchange was sent to
};

using Outcome = std::expected<Response, TransportError>;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{4000};
  bool follow_redirects = true;
  int max_redirects = 5;
  // A call fails when no bytes arrive for this long; zero means no limit.
  std::chrono::milliseconds read_timeout{0};
  // Keep connections for reuse per thread. Off for the shared bridge clients:
  // every request opens its own connection.
  bool reuse_connections = false;
};

// Receives a streamed answer: the status and headers first, then the body in
// the pieces it arrives in. Returning false from either ends the call
// normally (it is not an error).
struct StreamHandler {
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view chunk)> on_data;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const { return options_; }

  // Sends the request and reads the whole answer (any status).
  Outcome send(const Request& request) const;

  // Sends the request and hands the answer over while it arrives. The
  // result holds the final status and headers (no body).
  Outcome stream(const Request& request, const StreamHandler& handler) const;

 private:
  ClientOptions options_;
};

// Two URLs share an origin when scheme, host (ASCII case ignored) and port
// (the scheme's default when absent) are equal.
bool same_origin(std::string_view a, std::string_view b);

// The scheme and authority of a URL as written ("http://host:port"): the
// text up to the first "/" after "://", or the whole URL; nullopt when it
// holds no "://".
std::optional<std::string> url_origin(std::string_view url);

// The text with every address in it ("scheme://" up to the next white space
// or quote) replaced by "<url>": a URL may carry a secret in its path (the
// bridge takes some tokens as a path segment), and error descriptions end
// up in texts for the user and in the log.
std::string without_urls(std::string text);

#ifdef NOVRA_TEST_HOOKS
// Test-only seams, compiled only with NOVRA_TEST_HOOKS: let tests keep the
// production addresses while every byte stays on this machine.
namespace test_hooks {
// Connections to host:port go to 127.0.0.1:local_port instead (TLS still
// checks the certificate against `host`).
void map_host(const std::string& host, int port, int local_port);
// A CA file trusted by every client (in place of the system's roots).
void set_extra_ca(const std::string& path);
// Any host name that is neither mapped nor a loopback name fails as a name
// that does not resolve; the machine's resolver is never asked.
void set_loopback_only(bool on);
// The name fails to resolve even when mapped.
void make_unresolvable(const std::string& host);
// Forget every mapping, the CA and the flags.
void reset();
// Takes the seams from the environment, for black-box tests of whole
// programs (the harness, the test build of the application):
// NOVRA_TEST_MAP_HOST, comma-separated "HOST:PORT:127.0.0.1:LOCALPORT"
// entries, NOVRA_TEST_EXTRA_CA, a PEM file of a CA to trust, and
// NOVRA_TEST_LOOPBACK_ONLY=1, set_loopback_only for the whole program. An entry
// that does not read, or maps anywhere but 127.0.0.1, is refused with the
// reason; nothing is applied then.
std::expected<void, std::string> apply_environment();
}  // namespace test_hooks
#endif

}  // namespace novra::http
