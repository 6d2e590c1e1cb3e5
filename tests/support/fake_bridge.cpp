#include "support/fake_bridge.hpp"

#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/test_time.hpp"

namespace novra::test {

// When the header appears more than once, the multimap's find returns one of its values.
std::string RecordedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

std::string gzip_compress(const std::string& data) {
  z_stream zs{};
  // A window of 15 + 16 asks zlib for a gzip wrapper rather than a zlib one, so the output suits a
  // Content-Encoding: gzip reply.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus some slack sizes the buffer so a single Z_FINISH call can hold all the
  // output; the string is then cut to total_out.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

bool make_test_certificates(const std::string& dir, const std::vector<std::string>& names,
                            TestCertificates& out) {
  out.ca_pem = dir + "/test-ca.pem";
  out.cert_pem = dir + "/server.pem";
  out.key_pem = dir + "/server.key";
  std::string san = "subjectAltName=IP:127.0.0.1,DNS:localhost";
  for (const auto& n : names) san += ",DNS:" + n;
  {
    // The block closes the stream, so the extension file is flushed before openssl reads it.
    std::ofstream ext(dir + "/server.ext");
    ext << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // Three steps run in dir: a self-signed CA that may sign certificates, a server key with a
  // signing request, then the CA signs that request using the extensions in server.ext; both
  // certificates last two days.
  std::string cmd =
      "(cd '" + dir + "' && "
      "openssl req -x509" + ec + "-keyout test-ca.key -out test-ca.pem -days 2 -subj /CN=novra-test-ca "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
      "openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=novra-test-server && "
      "openssl x509 -req -in server.csr -CA test-ca.pem -CAkey test-ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile server.ext)";
  cmd += " >/dev/null 2>&1";
  // Output is discarded; success needs the whole chain to exit with status 0.
  return std::system(cmd.c_str()) == 0;
}

struct FakeBridge::Impl {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  TestCertificates certs;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // request arrivals and stop
  std::atomic<bool> stopping{false};

  struct Route {
    std::vector<FakeReply> script;  // used in order; the last repeats
    std::size_t next = 0;
    Handler handler;
  };
  // Routes are keyed by the exact method and path, without the query, so requests that differ only
  // in their query share a route.
  std::map<std::pair<std::string, std::string>, Route> routes;
  // Every request is recorded in arrival order, including those answered 404.
  std::vector<RecordedRequest> seen;

  // Sleeps up to d; false when the server is stopping.
  bool pause(std::chrono::milliseconds d) {
    // A zero delay skips the lock and only reports whether the server is still running.
    if (d.count() <= 0) return !stopping;
    std::unique_lock lock(mu);
    // The predicate is true when stopping was set, so negating it yields true only when the whole
    // pause passed.
    return !cv.wait_for(lock, d, [&] { return stopping.load(); });
  }

  // The request is recorded and the reply chosen under the lock, but a handler is copied out and
  // called after unlocking, so a handler that calls FakeBridge methods, which take the same mutex,
  // does not deadlock.
  FakeReply reply_for(const RecordedRequest& r) {
    Handler handler;
    FakeReply reply;
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
      auto it = routes.find({r.method, r.path});
      if (it == routes.end()) {
        reply.status = 404;
        reply.body = R"({"error":"not found"})";
      } else if (it->second.handler) {
        handler = it->second.handler;
      } else {
        auto& route = it->second;
        // The index is clamped to the last reply, so the last reply repeats: with script {a, b},
        // calls 1, 2 and 3 get a, b and b.
        reply = route.script[std::min(route.next, route.script.size() - 1)];
        ++route.next;
      }
    }
    // Wakes wait_for callers so they recount the requests that match.
    cv.notify_all();
    if (handler) reply = handler(r);
    return reply;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) {
      std::string lk = k;
      // Names are lower-cased, so header("content-type") finds the header in whatever case the
      // client sent it.
      for (char& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(lk, v);
    }
    r.body = req.body;
    FakeReply reply = reply_for(r);
    // Returning while stopping leaves the response untouched.
    if (!pause(reply.delay)) return;
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);

    if (!reply.stream.empty() || reply.hold_open) {
      auto steps = std::make_shared<std::vector<StreamStep>>(reply.stream);
      bool hold = reply.hold_open;
      // The default JSON type becomes text/event-stream for streamed replies; any other type set
      // explicitly is kept.
      std::string type = reply.content_type == "application/json" ? "text/event-stream" : reply.content_type;
      // The steps live in a shared_ptr because the provider runs after serve returns.
      res.set_chunked_content_provider(type, [this, steps, hold](size_t, httplib::DataSink& sink) {
        for (const auto& step : *steps) {
          // A failed write, meaning the client went away, or a stop ends the stream by returning
          // false.
          if (!step.data.empty() && !sink.write(step.data.data(), step.data.size())) return false;
          if (!pause(step.pause)) return false;
        }
        while (hold && !stopping && sink.is_writable()) pause(std::chrono::milliseconds(50));
        // Without hold the chunked body is ended properly; with hold, returning false closes the
        // connection without a final chunk.
        if (!hold) sink.done();
        return !hold;
      });
      return;
    }
    // Compression happens first, so the announced length counts compressed bytes.
    std::string body = reply.gzip ? gzip_compress(reply.body) : reply.body;
    if (reply.gzip) res.set_header("Content-Encoding", "gzip");
    // A body with a length-announcing provider is sent as it is (the server
    // compresses only plain bodies on its own).
    if (reply.truncate_missing > 0 || reply.gzip) {
      auto shared = std::make_shared<std::string>(body);
      // For a 10-byte body with truncate_missing 5 the provider announces 15 bytes, writes the 10
      // from the given offset, then returns false so the connection closes short.
      res.set_content_provider(body.size() + reply.truncate_missing, reply.content_type,
                               [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < shared->size())
                                   sink.write(shared->data() + offset, shared->size() - offset);
                                 return false;  // close before the announced length
                               });
      return;
    }
    res.set_content(body, reply.content_type);
  }
};

FakeBridge::FakeBridge() : FakeBridge(Options{}) {}

FakeBridge::FakeBridge(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    if (!make_test_certificates(impl_->options.tls_dir, impl_->options.tls_names, impl_->certs)) {
      // Without certificates there is no TLS server to start, so the test process stops here.
      std::abort();
    }
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->certs.cert_pem.c_str(),
                                                         impl_->certs.key_pem.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& svr = *impl_->server;
  // Each held stream or kept connection occupies a worker, so the pool has 32 of them.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // A very high count keeps the server from closing a kept connection merely because it served
  // many requests.
  svr.set_keep_alive_max_count(100000);
  // A client that keeps its connection (the office's) leaves a worker
  // waiting for its next request; stopping waits for that worker, so an idle
  // connection is let go after a second rather than five.
  svr.set_keep_alive_timeout(1);
  svr.set_tcp_nodelay(true);  // answers of kept connections must not wait for delayed ACKs
  svr.set_read_timeout(5, 0);
  svr.set_write_timeout(5, 0);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
  // Every path matches here; the real lookup by exact path happens in reply_for.
  svr.Get(".*", h);
  svr.Post(".*", h);
  svr.Put(".*", h);
  svr.Patch(".*", h);
  svr.Delete(".*", h);
  svr.Options(".*", h);
  // The free port is bound before the thread starts, so port() and base_url() are valid as soon as
  // the constructor returns.
  impl_->port = svr.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBridge::~FakeBridge() { stop(); }

void FakeBridge::stop() {
  // exchange makes stop idempotent: a second call, or the destructor after an explicit stop,
  // returns at once.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  // Waking pauses and streams before server->stop lets workers sleeping in delays or held streams
  // finish, so the stop and join are not held up by them.
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeBridge::port() const { return impl_->port; }

std::string FakeBridge::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeBridge::ca_file() const { return impl_->certs.ca_pem; }

void FakeBridge::route(const std::string& method, const std::string& path, FakeReply reply) {
  script(method, path, {std::move(reply)});
}

void FakeBridge::script(const std::string& method, const std::string& path, std::vector<FakeReply> replies) {
  std::lock_guard lock(impl_->mu);
  auto& r = impl_->routes[{method, path}];
  // Resetting the route drops any earlier handler and restarts the script counter at zero.
  r = {};
  r.script = std::move(replies);
  // An empty script becomes one default reply: 200, an empty body, application/json.
  if (r.script.empty()) r.script.push_back(FakeReply{});
}

void FakeBridge::handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  auto& r = impl_->routes[{method, path}];
  // The route is reset, so a handler replaces any earlier script on that route and vice versa.
  r = {};
  r.handler = std::move(handler);
}

void FakeBridge::clear_routes() {
  std::lock_guard lock(impl_->mu);
  // After this every request is answered 404 until routes are added again.
  impl_->routes.clear();
}

std::vector<RecordedRequest> FakeBridge::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy taken under the lock, so the test can read it while the server keeps recording.
  return impl_->seen;
}

std::vector<RecordedRequest> FakeBridge::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->seen)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeBridge::count(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

void FakeBridge::clear_requests() {
  std::lock_guard lock(impl_->mu);
  // Script counters are left as they are, so scripted routes continue where they were.
  impl_->seen.clear();
}

bool FakeBridge::wait_for(const std::string& method, const std::string& path, std::size_t n,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The predicate recounts on each wake-up, and reply_for notifies once per request; the bound is
  // stretched by scaled() for the machine.
  return impl_->cv.wait_for(lock, scaled(timeout), [&] {
    std::size_t c = 0;
    for (const auto& r : impl_->seen)
      if (r.method == method && r.path == path) ++c;
    return c >= n;
  });
}

}  // namespace novra::test
