// Fixtures of the phone tests: a private HOME, the phone API server on a
// loopback address of its own (127.0.0.2, which host_ip is made to offer),
// and clients that talk to it: libcurl for ordinary requests and a Python
// script (raw_http.py) for requests the exact bytes of which matter.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "phone/api_router.hpp"
#include "phone/api_server.hpp"
#include "phone/devices.hpp"
#include "phone/host_address.hpp"
#include "shell/config.hpp"
#include "shell/process.hpp"
#include "support/temp_home.hpp"
#include "support/test_time.hpp"

namespace novra::test {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* kPhoneHost = "127.0.0.2";

// The lines of the application log (logs/app.log) that contain `part`.
inline std::vector<std::string> log_lines(const TempHome& home, const std::string& part) {
  std::vector<std::string> out;
  std::ifstream in(home.data_dir() / "logs" / "app.log");
  std::string line;
  while (std::getline(in, line))
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

inline void set_config(const std::function<void(model::Config&)>& change) {
  model::Config c = get_config();
  change(c);
  ASSERT_TRUE(save_config(c));
}

// What the server answered, as a phone sees it.
struct Reply {
  int status = 0;
  std::string body;
  json value() const { return json::parse(body, nullptr, false); }
  std::string error() const {
    json v = value();
    return v.is_object() && v.contains("error") ? v["error"].get<std::string>() : "";
  }
};

// A plain TCP connection for requests written byte by byte, from `source`
// when given (any 127.x address: the server tells peers apart by address).
class RawConnection {
 public:
  RawConnection(std::uint16_t port, const char* host = kPhoneHost, const std::string& source = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection(RawConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether the server has answered or closed (something waits to be read).
  bool readable() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // What arrives until the server closes or `limit` passes; `closed` tells which.
  std::string read(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    if (closed) *closed = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The status of the first answer in `text` (0 when none).
  static int status_of(const std::string& text) {
    return text.starts_with("HTTP/1.1 ") && text.size() >= 12 ? std::stoi(text.substr(9, 3)) : 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Slow clients sending their bodies: one more byte on every connection each
// 2 s, until stop() (at the latest when it goes out of scope).
class BodyTrickle {
 public:
  explicit BodyTrickle(std::vector<RawConnection>& connections)
      : thread_([this, &connections] {
          std::unique_lock lock(mutex_);
          while (!stopped_.wait_for(lock, std::chrono::seconds(2), [this] { return done_; }))
            for (auto& c : connections) c.send(" ");
        }) {}
  ~BodyTrickle() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

// The address of the n-th of many clients, consecutive ones sharing an
// address up to one address's share of the server's connections: so many
// connections stand for several devices, none of which is turned away.
inline std::string client_address(int n) {
  return "127.1." + std::to_string(n / static_cast<int>(phone::kMaxConnectionsPerPeer)) + ".1";
}

// A port nobody listens on right now at `host`.
inline std::uint16_t free_port(const char* host = kPhoneHost) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class PhoneHomeTest : public ::testing::Test {
 protected:
  PhoneHomeTest() {
    phone::host_address_testing::set_address(std::string(kPhoneHost));
    phone::api_router_testing::clear_login_failures();
  }
  ~PhoneHomeTest() override {
    phone::host_address_testing::use_system();
    phone::api_router_testing::clear_login_failures();
  }
  TempHome home;
};

class PhoneServerTest : public PhoneHomeTest {
 protected:
  PhoneServerTest() { start_server(); }
  ~PhoneServerTest() override {
    set_config([](model::Config& c) { c.apiEnabled = false; });
    phone::api_server_apply_config();
    phone::api_server_testing::reset();
  }

  void start_server(std::uint16_t port = free_port()) {
    set_config([&](model::Config& c) {
      c.apiEnabled = true;
      c.apiPort = port;
    });
    phone::api_server_apply_config();
    wait_until([] { return phone::api_server_port().has_value(); }, std::chrono::seconds(10));
    ASSERT_TRUE(phone::api_server_port()) << "the server did not start listening";
    port_ = *phone::api_server_port();
  }

  std::string base() const { return "http://" + std::string(kPhoneHost) + ":" + std::to_string(port_); }

  // A request through libcurl, Host as libcurl writes it.
  Reply call(const std::string& method, const std::string& target, std::optional<std::string> body = {},
             const std::string& token = "", http::Headers headers = {}) const {
    http::Request r;
    r.method = method;
    r.url = base() + target;
    r.body = std::move(body);
    r.timeout = std::chrono::seconds(60);
    r.headers = std::move(headers);
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    if (r.body) r.headers.emplace_back("Content-Type", "application/json");
    static const http::Client client;
    auto out = client.send(r);
    if (!out) {
      ADD_FAILURE() << "request failed: " << out.error().message;
      return {};
    }
    return {out->status, out->body};
  }
  Reply get(const std::string& target, const std::string& token = "") const { return call("GET", target, {}, token); }
  Reply post(const std::string& target, const json& body, const std::string& token = "") const {
    return call("POST", target, body.dump(), token);
  }

  // A device paired straight through the store: its plain token.
  std::string paired_token(const std::string& name = "t") {
    auto d = phone::issue_device(name);
    EXPECT_TRUE(d) << d.error();
    return d ? d->deviceToken : "";
  }

  // raw_http.py with `plan` (host and port filled in when missing).
  json raw(json plan, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    if (!plan.contains("host")) plan["host"] = kPhoneHost;
    if (!plan.contains("port")) plan["port"] = port_;
    process::Invocation inv{.program = "python3",
                            .args = {std::string(NOVRA_SOURCE_DIR) + "/tests/phone/raw_http.py"}};
    inv.stdin_mode = process::Stdin::pipe;
    auto out = process::run(inv, limit, plan.dump());
    if (!out || out->exit_code != 0) {
      ADD_FAILURE() << "raw_http.py failed: " << (out ? out->err : out.error().message);
      return json::object();
    }
    return json::parse(out->out);
  }
  // One raw request text with the usual Host.
  std::string host_header() const { return "Host: " + std::string(kPhoneHost) + ":" + std::to_string(port_) + "\r\n"; }

  std::uint16_t port_ = 0;
};

}  // namespace novra::test
