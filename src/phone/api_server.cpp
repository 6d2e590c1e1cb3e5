#include "phone/api_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>

#include "model/unicode.hpp"
#include "phone/api_request.hpp"
#include "phone/api_router.hpp"
#include "phone/host_address.hpp"
#include "shell/app_log.hpp"
#include "shell/config.hpp"
#include "shell/helpers.hpp"
#include "shell/host_names.hpp"

namespace novra::phone {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kAcceptWait = 500ms;
constexpr auto kBindPause = 5s;
constexpr auto kAddressCheck = 30s;
constexpr auto kKeepAliveIdle = 5s;
constexpr auto kWriteLimit = 30s;
// Headers beyond this are refused: no request of this API comes near it.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// What is read and dropped of an unread body before a connection closes, so
// that the client sees the answer instead of a reset.
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
constexpr auto kDrainTime = 2s;

std::atomic<long long> g_header_limit_ms{10'000};
std::atomic<long long> g_body_limit_ms{30'000};
std::atomic<unsigned> g_in_flight{0};
std::atomic<unsigned> g_reading_bodies{0};
std::atomic<int> g_open_connections{0};
std::atomic<unsigned> g_connections_per_peer{kMaxConnectionsPerPeer};
std::atomic<int> g_listening_port{-1};

Clock::duration header_limit() { return std::chrono::milliseconds(g_header_limit_ms.load()); }
Clock::duration body_limit() { return std::chrono::milliseconds(g_body_limit_ms.load()); }

int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : left > 60'000 ? 60'000 : static_cast<int>(left);
}

std::string address_text(const sockaddr_storage& a, int* port) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    if (port) *port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    if (port) *port = ntohs(in6->sin6_port);
  }
  return host;
}

// One accepted socket as cpp-httplib's stream. Every read and write waits
// only until the deadline of the phase the request is in, so a client that
// sends or takes its bytes slowly is cut off instead of holding a thread.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, const sockaddr_storage& peer) : fd_(fd), remote_(address_text(peer, &remote_port_)) {}
  ~Connection() override { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reading headers: `deadline` bounds them and their size is limited.
  void expect_headers(Clock::time_point deadline) {
    deadline_ = deadline;
    header_phase_ = true;
    header_bytes_ = 0;
  }
  // Reading a body or writing an answer, until `deadline`.
  void expect_transfer(Clock::time_point deadline) {
    deadline_ = deadline;
    header_phase_ = false;
  }

  // Whether the first byte of a request is there before `deadline`.
  bool wait_for_request(Clock::time_point deadline) {
    if (pos_ < len_) return true;
    deadline_ = deadline;
    return fill() > 0;
  }

  const std::string& remote_ip() const { return remote_; }
  const std::string& read_error() const { return read_error_; }

  bool is_readable() const override {
    pollfd p{fd_, POLLIN, 0};
    return pos_ < len_ || ::poll(&p, 1, 0) > 0;
  }
  bool is_writable() const override { return wait(POLLOUT); }

  ssize_t read(char* out, size_t size) override {
    if (pos_ >= len_) {
      ssize_t got = fill();
      if (got <= 0) return got;
    }
    std::size_t n = std::min(size, len_ - pos_);
    if (header_phase_) {
      header_bytes_ += n;
      if (header_bytes_ > kMaxHeaderBytes) {
        read_error_ = "заголовки запроса слишком велики";
        return -1;
      }
    }
    std::memcpy(out, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* data, size_t size) override {
    for (;;) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLOUT)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = address_text(a, &port);
  }
  socket_t socket() const override { return fd_; }

  // Ends the connection. With `drain`, the client may still be sending a
  // body we did not read: stop writing, take what it sends for a moment and
  // only then close, or the close would reset the connection and could
  // destroy the answer before the client read it.
  void finish(bool drain) {
    ::shutdown(fd_, SHUT_WR);
    if (!drain) return;
    auto until = Clock::now() + kDrainTime;
    std::size_t dropped = 0;
    char sink[16384];
    while (dropped < kDrainBytes) {
      pollfd p{fd_, POLLIN, 0};
      int left = millis_until(until);
      if (left == 0 || ::poll(&p, 1, left) <= 0) return;
      ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
      if (n > 0) dropped += static_cast<std::size_t>(n);
    }
  }

 private:
  bool wait(short events) const {
    for (;;) {
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, millis_until(deadline_));
      if (r > 0) return true;
      if (r == 0) {
        if (Clock::now() >= deadline_) return false;
        continue;
      }
      if (errno != EINTR) return false;
    }
  }

  ssize_t fill() {
    pos_ = len_ = 0;
    for (;;) {
      if (!wait(POLLIN)) {
        read_error_ = header_phase_ ? "время ожидания заголовков истекло" : "время ожидания тела истекло";
        return -1;
      }
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n > 0) {
        len_ = static_cast<std::size_t>(n);
        return n;
      }
      if (n == 0) {
        read_error_ = "клиент закрыл соединение";
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      read_error_ = os_error_text(errno);
      return -1;
    }
  }

  int fd_;
  int remote_port_ = 0;
  std::string remote_;
  Clock::time_point deadline_ = Clock::now();
  bool header_phase_ = true;
  std::size_t header_bytes_ = 0;
  char buf_[16384];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::string read_error_;
};

// One request on its way through the handler.
struct Exchange {
  Connection* connection = nullptr;
  bool handled = false;        // our handler answered (not the library's own error)
  bool body_consumed = false;  // the body was read to its end
  bool keep_open = true;
};
thread_local Exchange* t_exchange = nullptr;

// A slot among the requests in flight. The check and the increment are one
// step, so no two connections can both take the 32nd slot.
class InFlightSlot {
 public:
  InFlightSlot() { take(); }
  ~InFlightSlot() { release(); }
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;
  bool held() const { return held_; }

  // Takes a slot when none is held; false when all are taken.
  bool take() {
    if (held_) return true;
    unsigned n = g_in_flight.load();
    while (n < kMaxRequestsInFlight && !g_in_flight.compare_exchange_weak(n, n + 1)) {
    }
    held_ = n < kMaxRequestsInFlight;
    return held_;
  }
  void release() {
    if (held_) g_in_flight.fetch_sub(1);
    held_ = false;
  }

 private:
  bool held_ = false;
};

// Thrown through a handler whose body arrived when every slot was taken:
// the request is answered 503 as if it had come at that moment.
struct NoSlotForBody {};

bool iequals(std::string_view a, std::string_view b) { return model::ascii_lower(a) == model::ascii_lower(b); }

// The Content-Length of the request: none when absent; -1 when it does not
// read as one length (two that differ included).
std::optional<long long> content_length(const httplib::Request& req) {
  std::optional<long long> length;
  auto [from, to] = req.headers.equal_range("Content-Length");
  for (auto it = from; it != to; ++it) {
    std::string_view v = it->second;
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos) return -1;
    long long n = std::stoll(std::string(v));
    if (length && *length != n) return -1;
    length = n;
  }
  return length;
}

// Whether the request says a body follows its headers.
bool body_announced(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  auto length = content_length(req);
  return length && *length != 0;
}

// The body through the library's reader (chunked and content-length framing,
// 100-continue already answered), at most kBodyLimit bytes.
Result<std::string> read_body(const httplib::Request& req, const httplib::ContentReader* reader, Exchange& ex) {
  if (req.has_header("Transfer-Encoding")) {
    std::string coding = req.get_header_value("Transfer-Encoding");
    if (!iequals(coding, "chunked")) return fail("неподдерживаемый Transfer-Encoding: " + coding);
  } else {
    auto length = content_length(req);
    if (length && *length < 0) return fail("неверный Content-Length");
    // Without a length or chunks a request has no body (not "until the
    // connection closes").
    if (!length || *length == 0) {
      ex.body_consumed = true;
      return std::string();
    }
  }
  if (!reader) return fail("тело этого запроса не читается");
  std::string body;
  bool cut = false;
  bool complete = (*reader)([&](const char* data, size_t n) {
    std::size_t room = kBodyLimit - body.size();
    if (n > room) {
      body.append(data, room);
      cut = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (complete) {
    ex.body_consumed = true;
    return body;
  }
  if (cut) return body;
  const std::string& cause = ex.connection->read_error();
  return fail(cause.empty() ? "тело запроса повреждено" : cause);
}

// The HTTP side of one listening cycle: the library parses each request of
// a connection, and every request ends in `respond`.
class PhoneHttp : public httplib::Server {
 public:
  explicit PhoneHttp(std::set<std::string> allowed) : allowed_(std::move(allowed)) {
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Methods with a body go on to the handlers below, which get the
      // library's body reader.
      if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE")
        return HandlerResponse::Unhandled;
      respond(req, res, nullptr);
      return HandlerResponse::Handled;
    });
    // Any path: routing is ours, on the target as sent.
    const std::string any = "[\\s\\S]*";
    auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { respond(req, res, &reader); };
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { respond(req, res, nullptr); };
    Post(any, with_reader);
    Put(any, with_reader);
    Patch(any, with_reader);
    Delete(any, with_reader);
    Post(any, plain);
    Put(any, plain);
    Patch(any, plain);
    Delete(any, plain);
  }

  // Serves the requests of one connection until it ends.
  void serve(Connection& c, Clock::time_point accepted) {
    // The first request's headers must be complete within the limit from
    // the connection's start; a later one's from its first byte, after at
    // most kKeepAliveIdle of silence.
    Clock::time_point wait_until = accepted + header_limit();
    for (bool first = true;; first = false) {
      if (!c.wait_for_request(wait_until)) return c.finish(false);
      c.expect_headers(first ? wait_until : Clock::now() + header_limit());
      Exchange ex;
      ex.connection = &c;
      t_exchange = &ex;
      bool closed_by_client = false;
      bool last = closing_.load();
      bool written = process_request(c, last, closed_by_client, [&c](httplib::Request&) {
        c.expect_transfer(Clock::now() + body_limit());
      });
      t_exchange = nullptr;
      bool drain = !ex.handled || !ex.keep_open;
      if (!written || closed_by_client || drain || last || closing_.load()) return c.finish(drain && written);
      wait_until = Clock::now() + kKeepAliveIdle;
    }
  }

  // Connections finish the request they are in and close.
  void close_connections() { closing_ = true; }

 private:
  bool allowed(const std::string& name) const { return allowed_.contains(name); }

  static std::optional<std::string> screened_header(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    return model::ascii_lower(model::trim_unicode(req.get_header_value(name)));
  }

  // Whether Host (required) and Origin (when given) name this computer.
  bool addressed_here(const httplib::Request& req) const {
    auto host = screened_header(req, "Host");
    if (!host || !allowed(*host)) return false;
    auto origin = screened_header(req, "Origin");
    if (!origin) return true;
    std::string_view o = *origin;
    if (o.starts_with("http://")) o.remove_prefix(7);
    else if (o.starts_with("https://")) o.remove_prefix(8);
    return allowed(std::string(o));
  }

  static ApiAnswer refuse(const ApiRequest& r, int status, std::string_view text) {
    app_log("api", r.method + " " + r.target + " -> " + std::to_string(status));
    return api_error(status, text);
  }

  ApiAnswer screen_and_handle(const httplib::Request& req, ApiRequest& r) const {
    if (!addressed_here(req)) return refuse(r, 403, "Запрос адресован не этому серверу");
    constexpr const char* busy = "Слишком много одновременных запросов — попробуйте ещё раз";
    if (g_in_flight.load() >= kMaxRequestsInFlight) return refuse(r, 503, busy);
    if (r.method == "POST") {
      auto s = path_segments(r.target);
      if (s.size() == 2 && s[0] == "api" && s[1] == "login" && api_login_throttle(r.client_key))
        return refuse(r, 429, kLoginThrottledText);
    }
    InFlightSlot slot;
    if (!slot.held()) return refuse(r, 503, busy);
    // The body is waited for without a slot: a client that sends it slowly
    // holds its own connection only, never a place of the requests that are
    // ready to run. The place is taken again once the body is in.
    if (r.body_reader)
      r.body_reader = [&slot, read = std::move(r.body_reader)] {
        slot.release();
        Result<std::string> body = [&] {
          struct Counted {
            Counted() { g_reading_bodies.fetch_add(1); }
            ~Counted() { g_reading_bodies.fetch_sub(1); }
          } counted;
          return read();
        }();
        if (!slot.take()) throw NoSlotForBody{};
        return body;
      };
    try {
      return api_handle_request(r);
    } catch (const NoSlotForBody&) {
      return refuse(r, 503, busy);
    }
  }

  void respond(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    Exchange& ex = *t_exchange;
    ex.handled = true;
    ApiRequest r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    if (!req.remote_addr.empty()) r.client_key = req.remote_addr;
    r.body_reader = [&req, reader, &ex] { return read_body(req, reader, ex); };
    ApiAnswer answer;
    try {
      answer = screen_and_handle(req, r);
    } catch (const std::exception& e) {
      app_log("api", std::string("сбой обработки запроса: ") + e.what());
      answer = api_error(500, "Внутренняя ошибка сервера");
    }
    if (body_announced(req) && !ex.body_consumed) {
      ex.keep_open = false;
      res.set_header("Connection", "close");
    }
    ex.connection->expect_transfer(Clock::now() + kWriteLimit);
    res.status = answer.status;
    res.set_content(std::move(answer.body), "application/json; charset=utf-8");
  }

  std::set<std::string> allowed_;
  std::atomic<bool> closing_{false};
};

// ---- the listener ----

class StopSignal {
 public:
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  void raise() {
    set_ = true;
    std::uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  bool is_set() const { return set_.load(); }
  int fd() const { return fd_; }
  // Sleeps up to `d`, waking at once when the stop is raised.
  void sleep_for(Clock::duration d) const {
    pollfd p{fd_, POLLIN, 0};
    auto until = Clock::now() + d;
    while (!is_set() && Clock::now() < until) ::poll(&p, 1, std::min(millis_until(until), 500));
  }

 private:
  int fd_;
  std::atomic<bool> set_{false};
};

class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  ~Listener() {
    ::close(fd_);
    g_listening_port = -1;
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Result<std::unique_ptr<Listener>> listen_on(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return fail(::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
  if (fd < 0) return fail(os_error_text(errno));
  auto listener = std::make_unique<Listener>(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 128) != 0)
    return fail(os_error_text(errno));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  int actual = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) address_text(bound, &actual);
  g_listening_port = actual;
  return listener;
}

// The names a request may address: the bound host, the loopback names and
// this computer's addresses and host names, each alone and with the port.
std::set<std::string> allowed_names(const std::string& bound_host, int port) {
  std::vector<std::string> names = {bound_host, "127.0.0.1", "localhost", "::1", "[::1]"};
  for (auto& n : this_computer_names())
    if (!n.empty()) names.push_back(std::move(n));
  std::set<std::string> out;
  for (const auto& n : names) {
    std::string lower = model::ascii_lower(n);
    out.insert(lower);
    out.insert(lower + ":" + std::to_string(port));
  }
  return out;
}

// The open connections of each address. Process-wide like the count of all
// of them: a connection of an earlier listening cycle still holds its place.
class PeerConnections {
 public:
  // Takes a place for `peer`; false when it holds its whole share already.
  bool take(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto it = held_.try_emplace(peer, 0).first;
    if (it->second >= g_connections_per_peer.load()) {
      if (it->second == 0) held_.erase(it);
      return false;
    }
    ++it->second;
    return true;
  }
  // An address without connections leaves the table, so that it holds at
  // most one entry per open connection.
  void release(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(peer);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, unsigned> held_;
};

// Never destroyed: detached connection threads may still leave it at exit.
PeerConnections& peer_connections() {
  static auto* table = new PeerConnections();
  return *table;
}

// The places a connection holds while it is open: one of its address's
// share and one of all. False, with neither taken, when either is full.
bool admit(const std::string& peer) {
  if (!peer_connections().take(peer)) return false;
  if (g_open_connections.fetch_add(1) >= kMaxOpenConnections) {
    g_open_connections.fetch_sub(1);
    peer_connections().release(peer);
    return false;
  }
  return true;
}

void leave(const std::string& peer) {
  g_open_connections.fetch_sub(1);
  peer_connections().release(peer);
}

void connection_main(std::shared_ptr<PhoneHttp> http, int fd, sockaddr_storage peer, std::string peer_key,
                     Clock::time_point accepted) {
  {
    Connection c(fd, peer);
    http->serve(c, accepted);
  }
  leave(peer_key);
}

// One answer written straight to a connection we will not serve.
void refuse_connection(int fd) {
  ApiAnswer a = api_error(503, "Слишком много одновременных запросов — попробуйте ещё раз");
  std::string text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
                     "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

enum class CycleEnd { Stop, Rebind };

CycleEnd serve_listener(const Listener& listener, const std::string& bound_host, const StopSignal& stop) {
  int port = g_listening_port.load();
  auto http = std::make_shared<PhoneHttp>(allowed_names(bound_host, port));
  auto last_check = Clock::now();
  CycleEnd end = CycleEnd::Stop;
  for (;;) {
    if (stop.is_set()) break;
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(kAcceptWait.count()));
    if (ready < 0 && errno != EINTR) {
      app_log("api", "accept-ошибка: " + os_error_text(errno) + " — перебинд");
      end = CycleEnd::Rebind;
      break;
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // A client that went away before we took it is no fault of ours.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
          app_log("api", "accept-ошибка: " + os_error_text(errno) + " — перебинд");
          end = CycleEnd::Rebind;
          break;
        }
      } else {
        // Refused here, on the listener's thread, without a thread of its
        // own: one address that opens connections by the hundred costs the
        // server a write and a close for each beyond its share.
        std::string from = address_text(peer, nullptr);
        if (!admit(from)) {
          refuse_connection(fd);
        } else {
          // An answer goes out as two writes (head, then body); without this
          // the second would wait for the client's delayed acknowledgement.
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          try {
            std::thread(connection_main, http, fd, peer, from, Clock::now()).detach();
          } catch (const std::system_error&) {
            leave(from);
            ::close(fd);
            app_log("api", "не удалось создать поток обработки запроса");
          }
        }
      }
    } else if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
      app_log("api", "accept-ошибка: слушающий сокет закрыт — перебинд");
      end = CycleEnd::Rebind;
      break;
    }
    if (Clock::now() - last_check >= kAddressCheck) {
      last_check = Clock::now();
      if (host_ip().value_or("127.0.0.1") != bound_host) {
        app_log("api", "IP-адрес хоста сменился — перебинд API-сервера");
        end = CycleEnd::Rebind;
        break;
      }
    }
  }
  http->close_connections();
  return end;
}

void api_server_loop(std::uint16_t port, std::shared_ptr<StopSignal> stop) {
  std::string remembered_failure;
  while (!stop->is_set()) {
    std::string host = host_ip().value_or("127.0.0.1");
    std::string address = host + ":" + std::to_string(port);
    auto listener = listen_on(host, port);
    std::string bound_host = host;
    if (listener) {
      app_log("api", "API-сервер слушает " + address + " (только доверенный tailnet/LAN, без TLS)");
      remembered_failure.clear();
    } else {
      std::string text = "не удалось поднять сервер на " + address + ": " + listener.error();
      bool fresh = text != remembered_failure;
      if (fresh) app_log("api", text);
      remembered_failure = text;
      if (host != "127.0.0.1") {
        listener = listen_on("127.0.0.1", port);
        bound_host = "127.0.0.1";
        if (listener && fresh) app_log("api", "API-сервер слушает 127.0.0.1:" + std::to_string(port) + " (loopback fallback)");
      }
      if (!listener) {
        stop->sleep_for(kBindPause);
        continue;
      }
    }
    serve_listener(**listener, bound_host, *stop);
  }
}

struct RunningServer {
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<std::atomic<bool>> ended;
  std::thread thread;
  std::uint16_t port = 0;
};

std::mutex& api_server_mutex() {
  static std::mutex m;
  return m;
}
// Never destroyed: nothing stops the server at exit, and its thread simply
// ends with the process (destroying a running thread's handle would abort).
std::optional<RunningServer>& api_server() {
  static auto* running = new std::optional<RunningServer>();
  return *running;
}

}  // namespace

void api_server_apply_config() {
  model::Config config = get_config();
  std::lock_guard lock(api_server_mutex());
  auto& running = api_server();
  if (running && config.apiEnabled && running->port == config.apiPort && !running->ended->load()) return;
  if (running) {
    RunningServer old = std::move(*running);
    running.reset();
    old.stop->raise();
    if (old.thread.joinable()) old.thread.join();
    app_log("api", "API-сервер остановлен");
  }
  if (!config.apiEnabled) {
    app_log("api", "API-сервер выключен в конфиге");
    return;
  }
  RunningServer next;
  next.stop = std::make_shared<StopSignal>();
  next.ended = std::make_shared<std::atomic<bool>>(false);
  next.port = config.apiPort;
  try {
    next.thread = std::thread([port = next.port, stop = next.stop, ended = next.ended] {
      api_server_loop(port, stop);
      *ended = true;
    });
  } catch (const std::system_error& e) {
    app_log("api", std::string("не удалось запустить поток API-сервера: ") + e.what());
    return;
  }
  running = std::move(next);
}

std::optional<std::uint16_t> api_server_port() {
  int port = g_listening_port.load();
  if (port < 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

#ifdef NOVRA_TEST_HOOKS
namespace api_server_testing {
void set_read_limits(std::chrono::milliseconds headers, std::chrono::milliseconds body) {
  g_header_limit_ms = headers.count();
  g_body_limit_ms = body.count();
}
void reset() {
  set_read_limits(10'000ms, 30'000ms);
  g_connections_per_peer = kMaxConnectionsPerPeer;
}
unsigned requests_in_flight() { return g_in_flight.load(); }
unsigned requests_reading_body() { return g_reading_bodies.load(); }
int open_connections() { return g_open_connections.load(); }
void set_connections_per_peer(unsigned n) { g_connections_per_peer = n; }
}  // namespace api_server_testing
#endif

}  // namespace novra::phone
