#include "support/net_faults.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace novra::test {
namespace {

int listen_socket(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  // Port 0 lets the kernel pick a free port; a failed bind or listen aborts the whole test
  // process.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // getsockname reads back the chosen port, which is in network byte order.
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int closed_port() {
  int port = 0;
  int fd = listen_socket(1, port);
  ::close(fd);
  return port;
}

StuckListener::StuckListener() {
  fd_ = listen_socket(0, port_);
  // Fill the accept queue; once it is full the kernel drops further SYNs,
  // so the next connect() hangs until its time-out.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(c, F_SETFL, O_NONBLOCK);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(c);
  }
  // The pause gives the non-blocking handshakes time to finish before a test connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

StuckListener::~StuckListener() {
  for (int c : fillers_) ::close(c);
  ::close(fd_);
}

MuteServer::MuteServer() {
  fd_ = listen_socket(64, port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll time-out means stop_ is checked at least that often, so the destructor's
      // join returns.
      if (::poll(&p, 1, 50) > 0) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) accepted_.push_back(c);
      }
    }
  });
}

MuteServer::~MuteServer() {
  // Sockets are closed only after the join, because until then the thread may still push to
  // accepted_.
  stop_ = true;
  thread_.join();
  for (int c : accepted_) ::close(c);
  ::close(fd_);
}

}  // namespace novra::test
