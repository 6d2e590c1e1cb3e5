// Serve mode: the dispatcher and the events over loopback HTTP, guarded by
// the token the harness prints first.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "harness_process.hpp"
#include "support/temp_home.hpp"
#include "support/test_time.hpp"

using nlohmann::json;
using novra::test::HarnessProcess;
using namespace std::chrono_literals;

class ServeMode : public novra::test::TempHomeTest {};

TEST_F(ServeMode, AnswersCallsAndStreamsEventsToTheirWindows) {
  // Port 0 lets the harness pick a free port, which it reports in the first line it prints.
  HarnessProcess h({"--serve", "0", "--test-commands"});
  auto first = h.next_line();
  ASSERT_TRUE(first);
  std::smatch m;
  // The first line must be exactly the loopback address with a 32-hex-digit token; the captures
  // give the port and the token.
  ASSERT_TRUE(std::regex_match(*first, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))")))
      << *first;
  int port = std::stoi(m[1]);
  std::string token = m[2];

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  // Header-based auth used for every /__ipc call below.
  httplib::Headers auth = {{"X-Harness-Token", token}};

  // Without the token nothing is served.
  auto refused = client.Post("/__ipc/bridge_live_unsubscribe", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // A wrong token is refused the same way as a missing one.
  auto wrong = client.Post("/__ipc/bridge_live_unsubscribe", httplib::Headers{{"X-Harness-Token", "0"}}, "{}",
                           "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);

  // The front end: the token in the address sets the cookie that later
  // requests (scripts, the event stream) carry.
  auto page = client.Get("/?token=" + token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  std::string cookie = page->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find(token), std::string::npos);
  auto again = client.Get("/index.html", httplib::Headers{{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // A cookie-authenticated request for /index.html gets the same page as the token-in-address
  // request.
  EXPECT_EQ(again->body, page->body);

  auto ok = client.Post("/__ipc/bridge_live_unsubscribe", auth, "{}", "application/json");
  ASSERT_TRUE(ok);
  // A command with no result answers {"ok": null}.
  EXPECT_EQ(json::parse(ok->body), json({{"ok", nullptr}}));
  auto err = client.Post("/__ipc/clear_history", auth, "{}", "application/json");
  ASSERT_TRUE(err);
  // Missing required arguments come back as an "err" string that names the command and the key.
  EXPECT_EQ(json::parse(err->body)["err"],
            "invalid args `agentId` for command `clear_history`: command clear_history missing required key agentId");
  auto raw = client.Post("/__ipc/save_file_raw", auth, "bytes", "application/octet-stream");
  ASSERT_TRUE(raw);
  // Raw bytes sent to save_file_raw without a file name are refused with an error.
  EXPECT_EQ(json::parse(raw->body)["err"], "Нет имени файла");
  // Arguments nested far beyond the reader's bound are refused with its
  // error, and the harness goes on serving.
  for (const auto& [body, column] : std::vector<std::pair<std::string, int>>{
           {std::string(100000, '[') + std::string(100000, ']'), 128},
           {R"({"agentId":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 138},
           {"not json", 0}}) {
    // Each bad body gets HTTP 400. In the nested cases the column is where the bound is crossed.
    // With bare brackets that is column 128. With the 11-character prefix {"agentId": the object
    // counts as one level, so the bound is crossed 127 brackets in, at 11+127 = 138. Column 0
    // marks the case that is not JSON at all.
    auto deep = client.Post("/__ipc/clear_history", auth, body, "application/json");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->status, 400);
    const std::string error = json::parse(deep->body)["err"];
    if (column)
      EXPECT_EQ(error, "recursion limit exceeded at line 1 column " + std::to_string(column));
    else
      EXPECT_EQ(error, "expected ident at line 1 column 2");
  }
  // The deep-nesting refusals leave the server answering normal calls.
  auto after = client.Post("/__ipc/bridge_live_unsubscribe", auth, "{}", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(json::parse(after->body), json({{"ok", nullptr}}));

  // The event stream of "main" gets events for every window and for "main",
  // not those for "pill".
  std::mutex mutex;
  std::condition_variable cv;
  std::string received;
  std::atomic<bool> stop{false};
  // A second client holds the event stream for window "main"; the token goes in the query, and
  // each chunk is appended under the mutex and wakes the waiter.
  std::thread stream([&] {
    httplib::Client sse("127.0.0.1", port);
    sse.set_read_timeout(20, 0);
    sse.Get("/__events?window=main&token=" + token, [&](const char* data, size_t len) {
      std::lock_guard lock(mutex);
      received.append(data, len);
      cv.notify_all();
      return !stop.load();
    });
  });
  // Give the stream time to subscribe, then emit until it sees an event.
  auto emit = [&](const std::string& event, const std::string& window) {
    json args = {{"event", event}, {"payload", {{"n", 1}}}, {"window", window}};
    client.Post("/__ipc/test_emit", auth, args.dump(), "application/json");
  };
  {
    std::unique_lock lock(mutex);
    const auto until = std::chrono::steady_clock::now() + novra::test::scaled(5s);
    // The stream may not be subscribed yet, so both events are sent again every ~100 ms until
    // chat-done shows up. The lock is released during emits so the callback can append.
    while (received.find("event: chat-done") == std::string::npos && std::chrono::steady_clock::now() < until) {
      lock.unlock();
      emit("pill-toggle", "pill");
      emit("chat-done", "");
      lock.lock();
      cv.wait_for(lock, 100ms);
    }
    // An event with an empty window goes to every stream, framed as "event:", then "data:", then a
    // blank line; an event for "pill" must never reach the main stream.
    EXPECT_NE(received.find("event: chat-done\ndata: {\"n\":1}\n\n"), std::string::npos) << received;
    EXPECT_EQ(received.find("pill-toggle"), std::string::npos);
  }
  emit("yandex-oauth-return", "main");
  {
    std::unique_lock lock(mutex);
    // An event addressed to "main" itself also reaches main's stream.
    cv.wait_for(lock, 5s, [&] { return received.find("yandex-oauth-return") != std::string::npos; });
    EXPECT_NE(received.find("event: yandex-oauth-return"), std::string::npos);
  }
  // Shutdown order: set stop, emit once so the callback sees it and closes the stream, then close
  // stdin and join the reader thread before checking the exit code.
  stop = true;
  emit("chat-done", "");
  h.close_stdin();
  stream.join();
  EXPECT_EQ(h.wait_exit(), 0);
}
