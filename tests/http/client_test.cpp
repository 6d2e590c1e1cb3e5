/*
 * Tests drive `Client` against `FakeBridge`, an in-process HTTP server whose routes return fixed
 * replies and which records every request it receives, so each test can check both the answer and
 * what the client put on the wire. The fixture turns on loopback-only mode before each test and
 * clears every test hook afterwards. `send` is checked for statuses, headers, gzip, redirects,
 * error classes and user-facing messages, and `stream` for incremental pieces, stalls and
 * cancellation. Separate tests cover `url_origin` and a TLS server reached under a production-like
 * host name.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_bridge.hpp"
#include "support/net_faults.hpp"
#include "support/test_time.hpp"

using namespace std::chrono_literals;
using novra::http::Client;
using novra::http::ClientOptions;
using novra::http::ErrorClass;
using novra::http::IoKind;
using novra::http::Request;
using novra::test::FakeBridge;
using novra::test::FakeReply;
using novra::test::StreamStep;

namespace {

// Sets only the URL and a 5 s request time-out; tests then overwrite method, headers, body,
// timeout or cancelled as needed.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  r.timeout = 5s;
  return r;
}

// Each test gets a fresh server and client. `reset` in TearDown undoes any hook a test set, such
// as an extra CA or a host mapping, so later tests start from the same state.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { novra::http::test_hooks::set_loopback_only(true); }
  void TearDown() override { novra::http::test_hooks::reset(); }
  FakeBridge server;
  Client client;
};

// A 503 is still a successful `send`: only transport problems produce an error, and the status is
// left to the caller. The header lookup is case-insensitive, since "x-history" finds "X-History".
TEST_F(HttpClientTest, ReadsStatusHeadersAndBodyOfEveryStatus) {
  server.route("GET", "/ok", {.status = 200, .headers = {{"X-History", "7"}}, .body = R"({"a":1})"});
  server.route("GET", "/bad", {.status = 503, .body = "down"});
  auto ok = client.send(get(server.base_url() + "/ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"a":1})");
  EXPECT_EQ(ok->header("x-history").value_or(""), "7");
  auto bad = client.send(get(server.base_url() + "/bad"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 503);
  EXPECT_EQ(bad->body, "down");
}

// The client adds accept-encoding gzip on its own. The recorded target keeps the query string
// exactly as it appeared in the URL.
TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndAsksForGzip) {
  server.route("PATCH", "/x", {.status = 204, .body = ""});
  Request r = get(server.base_url() + "/x?q=1");
  r.method = "PATCH";
  r.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  r.body = R"({"k":"v"})";
  auto out = client.send(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  auto seen = server.requests("PATCH", "/x");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"k":"v"})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
  EXPECT_EQ(seen[0].header("accept-encoding"), "gzip");
  EXPECT_EQ(seen[0].target, "/x?q=1");
}

// The fake gzips the 5000-byte body, and `send` hands back the decoded text. When the caller sets
// a Range header, the client sends no accept-encoding at all.
TEST_F(HttpClientTest, DecodesGzipAnswersButNotWhenTheCallerAskedForRanges) {
  std::string text(5000, 'z');
  server.route("GET", "/z", {.body = text, .gzip = true});
  auto out = client.send(get(server.base_url() + "/z"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body, text);

  Request ranged = get(server.base_url() + "/z");
  ranged.headers = {{"Range", "bytes=0-"}};
  ASSERT_TRUE(client.send(ranged));
  EXPECT_EQ(server.requests("GET", "/z").back().header("accept-encoding"), "");
}

// The relative Location "/to" resolves against the server's base URL, and the Authorization header
// is not carried to the new target.
TEST_F(HttpClientTest, RedirectsDropAuthorizationAndStopAfterFive) {
  server.route("GET", "/from", {.status = 302, .headers = {{"Location", "/to"}}});
  server.route("GET", "/to", {.body = "here"});
  Request r = get(server.base_url() + "/from");
  r.headers = {{"Authorization", "Bearer secret"}};
  auto out = client.send(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body, "here");
  EXPECT_EQ(server.requests("GET", "/to").at(0).header("authorization"), "");

  // A self-redirect is fetched once and then followed five times, giving 6 hits. After that the
  // call fails with class Other instead of looping forever.
  server.route("GET", "/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  auto loop = client.send(get(server.base_url() + "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().cls, ErrorClass::Other);
  EXPECT_EQ(server.count("GET", "/loop"), 6u);

  // With follow_redirects off, the 302 itself comes back as a normal response.
  Client no_follow(ClientOptions{.follow_redirects = false});
  auto raw = no_follow.send(get(server.base_url() + "/from"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);
}

// 307 and 308 keep both the method and the body, so the client follows them only to the same
// origin. The cross-origin 308 is returned unfollowed, and the second server never sees the body.
TEST_F(HttpClientTest, BodyFollows307OnlyWithinTheSameOrigin) {
  FakeBridge elsewhere;
  elsewhere.route("POST", "/steal", {.body = "got it"});
  server.route("POST", "/same", {.status = 307, .headers = {{"Location", "/target"}}});
  server.route("POST", "/target", {.body = "ok"});
  server.route("POST", "/cross", {.status = 308, .headers = {{"Location", elsewhere.base_url() + "/steal"}}});
  Request r = get(server.base_url() + "/same");
  r.method = "POST";
  r.body = "secret body";
  auto same = client.send(r);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "ok");
  EXPECT_EQ(server.requests("POST", "/target").at(0).body, "secret body");

  r.url = server.base_url() + "/cross";
  auto cross = client.send(r);
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 308);
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

// The route for /g exists only for GET, so reaching it proves the POST was turned into a GET.
TEST_F(HttpClientTest, PostTurnsIntoGetOn303) {
  server.route("POST", "/p", {.status = 303, .headers = {{"Location", "/g"}}});
  server.route("GET", "/g", {.body = "seen"});
  Request r = get(server.base_url() + "/p");
  r.method = "POST";
  r.body = "x";
  auto out = client.send(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body, "seen");
}

TEST_F(HttpClientTest, TellsTransportFailuresApart) {
  // Refused: the connection class with the system's reason.
  auto refused = client.send(get("http://127.0.0.1:" + std::to_string(novra::test::closed_port()) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cls, ErrorClass::Connect);
  EXPECT_EQ(refused.error().io, IoKind::Refused);
  // The detail holds the system's own reason text for a refused connection, separate from the
  // class and the IoKind.
  EXPECT_EQ(refused.error().detail, "в подключении отказано");

  // A listener that never completes the handshake: the connect time-out.
  novra::test::StuckListener stuck;
  // connect_timeout is a client option and is separate from the per-request `timeout`. Here only
  // the handshake limit is 300 ms.
  Client quick(ClientOptions{.connect_timeout = 300ms});
  auto started = std::chrono::steady_clock::now();
  auto timed = quick.send(get("http://127.0.0.1:" + std::to_string(stuck.port()) + "/"));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().cls, ErrorClass::Connect);
  EXPECT_EQ(timed.error().io, IoKind::TimedOut);
  // The scaled 3 s bound is far above 300 ms, so this check fails only if the connect wait does
  // not end at all.
  EXPECT_LT(std::chrono::steady_clock::now() - started, novra::test::scaled(3s));

  // Accepted, never answered: the request's own time-out, not a connect class.
  novra::test::MuteServer mute;
  Request r = get("http://127.0.0.1:" + std::to_string(mute.port()) + "/");
  r.timeout = 300ms;
  auto silent = client.send(r);
  ASSERT_FALSE(silent);
  // The TCP connection succeeded, so waiting for the answer is class Other, not Connect, while
  // IoKind still reports TimedOut.
  EXPECT_EQ(silent.error().cls, ErrorClass::Other);
  EXPECT_EQ(silent.error().io, IoKind::TimedOut);

  // Names are never resolved by the machine in tests.
  auto name = client.send(get("http://no-such-host.invalid/"));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().cls, ErrorClass::Resolve);
}

// The client's texts end up inside Russian sentences for the user: each
// common failure has a Russian cause, with the peer but never the address.
TEST_F(HttpClientTest, TellsEachCommonFailureInRussianWithoutTheAddress) {
  // Every URL carries /secret-token/ in its path. The expected messages name the host, or
  // host:port, but never the path. 300 ms is printed as "0,3 с", with a decimal comma. The ftp
  // case is refused from its scheme alone.
  int closed = novra::test::closed_port();
  novra::test::StuckListener stuck;
  novra::test::MuteServer mute;
  server.route("GET", "/cut", {.body = R"({"a":)", .truncate_missing = 100});
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::chrono::milliseconds connect, timeout;
    std::string message;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed) + "/secret-token/x", 4000ms, 5s,
       "не удалось подключиться к 127.0.0.1:" + std::to_string(closed) +
           ": в подключении отказано (на этом порту ничего не запущено)"},
      {"http://127.0.0.1:" + std::to_string(stuck.port()) + "/secret-token/x", 300ms, 5s,
       "не удалось подключиться к 127.0.0.1:" + std::to_string(stuck.port()) +
           ": узел не ответил за 0,3 с — время ожидания истекло"},
      {"http://127.0.0.1:" + std::to_string(mute.port()) + "/secret-token/x", 4000ms, 300ms,
       "127.0.0.1:" + std::to_string(mute.port()) + " не ответил вовремя — время ожидания ответа истекло (0,3 с)"},
      {"http://no-such-host.invalid/secret-token/x", 4000ms, 5s,
       "не удалось подключиться к no-such-host.invalid: имя не найдено (DNS)"},
      {server.base_url() + "/cut", 4000ms, 5s, "ответ 127.0.0.1:" + port + " оборвался на середине"},
      {"ftp://127.0.0.1/secret-token/x", 4000ms, 5s, "неверный адрес: поддерживаются только адреса http и https"},
  };
  for (const auto& c : cases) {
    // Each case needs its own connect time-out, and that is a client option, so a new client is
    // built per case. The response time-out goes on the request instead.
    Client client_of_case(ClientOptions{.connect_timeout = c.connect});
    Request r = get(c.url);
    r.timeout = c.timeout;
    auto out = client_of_case.send(r);
    ASSERT_FALSE(out) << c.url;
    EXPECT_EQ(out.error().message, c.message) << c.url;
    // Neither the message nor the detail may contain the path of the URL.
    EXPECT_EQ(out.error().message.find("secret-token"), std::string::npos);
    EXPECT_EQ(out.error().detail.find("secret-token"), std::string::npos);
  }
}

// A body cut short by the fake server fails the whole call with class Other, instead of returning
// the partial JSON.
TEST_F(HttpClientTest, TruncatedBodyIsATransportError) {
  server.route("GET", "/cut", {.body = R"({"a":)", .truncate_missing = 100});
  auto out = client.send(get(server.base_url() + "/cut"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().cls, ErrorClass::Other);
}

// on_head runs with the status before any data arrives. Each on_data piece is appended in order,
// and returning true from either callback lets the stream go on.
TEST_F(HttpClientTest, StreamsPiecesAsTheyArriveAndFailsAStalledStream) {
  server.route("GET", "/sse", {.stream = {{"data: 1\n\n", 50ms}, {"data: 2\n\n", 0ms}}});
  std::string got;
  int status = 0;
  novra::http::StreamHandler h;
  h.on_head = [&](const novra::http::Response& head) { status = head.status; return true; };
  h.on_data = [&](std::string_view d) { got += d; return true; };
  auto out = client.stream(get(server.base_url() + "/sse"), h);
  ASSERT_TRUE(out);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, "data: 1\n\ndata: 2\n\n");

  // The fake sends one piece and then holds the connection open. A request timeout of 0 ms still
  // lets that piece arrive, so the failure comes from the 1 s read_timeout between pieces, after
  // "data: 1" was already delivered.
  server.route("GET", "/stall", {.stream = {{"data: 1\n\n", 0ms}}, .hold_open = true});
  Client reader(ClientOptions{.read_timeout = 1s});
  got.clear();
  Request r = get(server.base_url() + "/stall");
  r.timeout = 0ms;
  auto stalled = reader.stream(r, h);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().io, IoKind::TimedOut);
  EXPECT_EQ(got, "data: 1\n\n");
}

// The route never answers and the request has no time-out, so only the cancelled callback can end
// the call. A second thread sets the flag after 100 ms.
TEST_F(HttpClientTest, CancelEndsAWaitingCall) {
  server.route("GET", "/hold", {.hold_open = true});
  std::atomic<bool> cancel{false};
  Request r = get(server.base_url() + "/hold");
  r.timeout = 0ms;
  r.cancelled = [&] { return cancel.load(); };
  std::thread t([&] { std::this_thread::sleep_for(100ms); cancel = true; });
  novra::http::StreamHandler h;
  h.on_data = [](std::string_view) { return true; };
  auto out = client.stream(r, h);
  // The thread is joined before the asserts, so the lambda's references to `cancel` stay valid
  // while it runs.
  t.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().cls, ErrorClass::Cancelled);
}

// The origin is the scheme plus the authority exactly as written, port included. A text with no
// scheme gives an empty result.
TEST(HttpUrls, OriginIsSchemeAndAuthorityAsWritten) {
  EXPECT_EQ(novra::http::url_origin("https://h:8/p/q"), "https://h:8");
  EXPECT_EQ(novra::http::url_origin("https://h:8"), "https://h:8");
  EXPECT_FALSE(novra::http::url_origin("h/p"));
}

// The fake TLS server writes its certificate files into a per-process temporary directory, and
// map_host sends bridge.example.test:443 to the server's loopback port. This is a plain TEST, so
// the hooks are set here and reset before the server goes out of scope. The directory is removed
// only after the inner block has destroyed the server.
TEST(HttpClientTls, ProductionNameReachesTheLoopbackServerWithItsOwnCertificate) {
  auto dir = std::filesystem::temp_directory_path() / ("novra-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    FakeBridge tls(FakeBridge::Options{.tls = true, .tls_names = {"bridge.example.test"}, .tls_dir = dir.string()});
    tls.route("GET", "/healthz", {.body = "novra-bridge ok", .content_type = "text/plain"});
    novra::http::test_hooks::set_loopback_only(true);
    novra::http::test_hooks::map_host("bridge.example.test", 443, tls.port());
    Client client;
    // Without the test CA the certificate is refused, and the user is told so.
    auto untrusted = client.send(get("https://bridge.example.test/healthz"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message,
              "не удалось установить защищённое соединение с bridge.example.test: сертификат сервера не прошёл проверку");
    // With the test CA added, the same client and URL succeed. This shows the earlier failure came
    // only from certificate verification.
    novra::http::test_hooks::set_extra_ca(tls.ca_file());
    auto out = client.send(get("https://bridge.example.test/healthz"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->body, "novra-bridge ok");
    novra::http::test_hooks::reset();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
