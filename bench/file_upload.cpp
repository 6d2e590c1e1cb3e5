// A large file sent to an agent server, against its goals:
//   150 MiB file → 200 MiB JSON body posted on loopback   goal > 100 MiB/s
//   extra peak memory of the sending process                goal < 16 MiB
// The body streams from disk; a sink server on loopback reads and discards
// it. Prints, asserts nothing.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "files/bridge_upload.hpp"
#include "files/upload_body.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Returns the number after key on the first matching /proc/self/status line, e.g. "VmHWM:   2048
// kB" gives 2048, since stol skips the spaces and stops at " kB"; 0 when no line matches.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string k(key);
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  return 0;
}

// Accepts one connection per request, reads the headers and the announced
// body, throws it away and answers a small JSON reply.
class Sink {
 public:
  // The address has port 0, so the kernel picks a free loopback port, which getsockname reads back
  // before the serving thread starts.
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down and closing the listening socket makes the blocked accept fail, so serve returns
  // and join can finish.
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1 << 16];
      std::size_t body_left = 0;
      bool in_body = false;
      for (;;) {
        // A peer that closes or errors ends this request early, and the reply is still sent.
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!in_body) {
          head.append(buf, static_cast<std::size_t>(n));
          auto end = head.find("\r\n\r\n");
          // Headers may span several reads, so bytes keep piling into head until the blank line
          // arrives.
          if (end == std::string::npos) continue;
          auto cl = head.find("Content-Length: ");
          // 16 is the length of "Content-Length: "; stoull stops at the following "\r". Without
          // the header the body is taken as empty.
          body_left = cl == std::string::npos ? 0 : std::stoull(head.substr(cl + 16));
          // Bytes read past the blank line already belong to the body, e.g. head of 300 bytes with
          // the blank line at 200 gives 300 - 200 - 4 = 96.
          std::size_t got = head.size() - end - 4;
          // The min keeps body_left from wrapping below zero when more bytes arrive than were
          // announced.
          body_left -= std::min(body_left, got);
          in_body = true;
        } else {
          body_left -= std::min(body_left, static_cast<std::size_t>(n));
        }
        if (in_body && body_left == 0) break;
      }
      // Content-Length 14 is the byte length of {"reply":"ok"}.
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n"
                          "Connection: close\r\n\r\n{\"reply\":\"ok\"}";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void BM_StreamedUpload(benchmark::State& state) {
  novra::test::TempHome home;
  Sink sink;
  const std::uint64_t size = 150ull << 20;
  fs::path file = home.path() / "big.bin";
  { std::ofstream(file, std::ios::binary); }
  fs::resize_file(file, size);
  novra::files::UploadBody body;
  body.add_text("{\"contentBase64\":\"");
  // The body is assembled once, outside the loop, and posted again on every iteration.
  body.add_file_base64(file, size);
  body.add_text("\",\"filename\":\"big.bin\",\"message\":\"\"}");
  // VmHWM is the peak resident size; reading it after setup makes the later difference cover only
  // the posts.
  long before = status_kib("VmHWM:");
  double seconds_total = 0;
  for (auto _ : state) {
    auto t0 = steady_clock::now();
    auto r = novra::files::bridge_file_post(sink.url(), body, "t");
    // Only the post itself is summed, so the throughput figure excludes loop overhead.
    seconds_total += duration<double>(steady_clock::now() - t0).count();
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["body_MiB_per_s"] =
      seconds_total > 0 ? static_cast<double>(body.size()) * state.iterations() / (1 << 20) / seconds_total : 0;
  state.counters["peak_growth_MiB"] = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
}
BENCHMARK(BM_StreamedUpload)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
