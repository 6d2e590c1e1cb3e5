// Network faults on loopback for tests of clients: a port where nothing
// listens (connection refused), a listener whose queue is full so that a new
// connection attempt waits until the client's connect time-out, and a server
// that accepts connections and never says a word.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace novra::test {

// A port on 127.0.0.1 that was free a moment ago and has no listener now.
int closed_port();

// Listens with a full accept queue: connection attempts are never completed.
class StuckListener {
 public:
  StuckListener();
  ~StuckListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Accepts every connection, reads and discards what comes, never answers.
class MuteServer {
 public:
  MuteServer();
  ~MuteServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> accepted_;
};

}  // namespace novra::test
