// A scripted HTTP(S) server on 127.0.0.1 that stands in for a bridge, an agent
// server or any other peer the application talks to.
//
// Usage:
//   novra::test::FakeBridge bridge;                       // plain http
//   bridge.route("POST", "/auth/login", {.status = 200, .body = R"({"sessionToken":"s1"})"});
//   bridge.script("GET", "/api/agents", {reply401, reply200});   // one per call, last repeats
//   bridge.handle("GET", "/x", [](const RecordedRequest& r) { return FakeReply{...}; });
//   ... run the code under test against bridge.base_url() ...
//   auto seen = bridge.requests();                         // every request, in order
//
// Replies can be delayed, gzip-compressed, cut short (the announced length is
// longer than what is sent), or streamed as server-sent events with pauses.
// TLS mode makes a throwaway CA and a server certificate for the given names
// with `openssl` in a folder of the test; pair it with
// novra::http::test_hooks::map_host / set_extra_ca to reach the server under
// a production host name. Routes without a reply answer 404 {"error":"not found"}.
// Every pause ends early when the server stops, so destruction is quick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace novra::test {

struct RecordedRequest {
  std::string method;
  std::string path;                           // without the query
  std::string target;                         // path and query as sent
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const;  // "" when absent
};

// One piece of a streamed answer: bytes to send, then a pause.
struct StreamStep {
  std::string data;
  std::chrono::milliseconds pause{0};
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  bool gzip = false;                      // send the body gzip-compressed
  std::chrono::milliseconds delay{0};     // before the answer starts
  // Streamed answer (chunked): each step is written and flushed, then paused.
  std::vector<StreamStep> stream;
  // After the last step keep the connection open (silent) until the server
  // stops or the client goes away.
  bool hold_open = false;
  // Announce body.size() + truncate_missing bytes but send only the body, then
  // close the connection.
  std::size_t truncate_missing = 0;
};

class FakeBridge {
 public:
  struct Options {
    bool tls = false;
    // Names the certificate is valid for (127.0.0.1 is always added).
    std::vector<std::string> tls_names;
    // Folder for the CA and certificate files (required with tls).
    std::string tls_dir;
  };

  FakeBridge();
  explicit FakeBridge(Options options);
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" (or https).
  std::string base_url() const;
  // The CA file that signed the server certificate (TLS mode).
  std::string ca_file() const;

  using Handler = std::function<FakeReply(const RecordedRequest&)>;
  void route(const std::string& method, const std::string& path, FakeReply reply);
  void script(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
  void handle(const std::string& method, const std::string& path, Handler handler);
  void clear_routes();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  std::size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();
  // Waits until at least n requests for method+path arrived (the bound scaled
  // to the machine, support/test_time.hpp).
  bool wait_for(const std::string& method, const std::string& path, std::size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A throwaway CA and a server certificate for `names`, made with openssl in
// `dir`. Returns false when openssl failed.
struct TestCertificates {
  std::string ca_pem, cert_pem, key_pem;
};
bool make_test_certificates(const std::string& dir, const std::vector<std::string>& names,
                            TestCertificates& out);

// gzip-compress bytes (for replies and tests of the client's decoding).
std::string gzip_compress(const std::string& data);

}  // namespace novra::test
