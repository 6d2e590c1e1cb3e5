/*
 * Tests the live event stream from raw text through to window events. LiveBlockReader splits
 * server-sent-event text into blocks, and live_url builds the stream address.
 * bridge_live_subscribe and bridge_workspace_subscribe run background threads that connect to the
 * fake bridge and emit bridge-live or bridge-workspace events to a HeadlessShell. Each payload is
 * JSON with sub, kind and block: kind open with an empty block comes first, then one frame per
 * block. The fixture destructor stops both streams and waits for their threads, so no test leaves
 * one running.
 */
#include "bridge/bridge_live.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/logout.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/shared_clients.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/bridge_env.hpp"
#include "support/test_time.hpp"

namespace nb = novra::bridge;
using namespace std::chrono_literals;
using json = nlohmann::json;
using novra::test::FakeReply;
using novra::test::StreamStep;

namespace {

// Feeds the chunks in order to a single reader and collects every block it forwards. The callback
// returns true to keep reading, and each feed is expected to succeed.
std::vector<std::string> blocks_of(const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  nb::LiveBlockReader reader([&](std::string&& b) {
    out.push_back(b);
    return true;
  });
  for (const auto& c : chunks) EXPECT_TRUE(reader.feed(c));
  return out;
}

// CRLF becomes LF, and a block holding only comment lines is dropped while a comment beside data
// is kept. A block split across chunks is joined, and extra blank lines produce no empty blocks.
// The invalid byte 0xFF becomes the UTF-8 replacement character, and a trailing block with no
// blank line is never forwarded.
TEST(LiveBlocks, ForwardsEventBlocksAndDropsCommentOnlyOnes) {
  EXPECT_EQ(blocks_of({": ping\n\n", "event: m\r\ndata: 1\r\n\r\n"}), (std::vector<std::string>{"event: m\ndata: 1\n"}));
  EXPECT_EQ(blocks_of({": c\ndata: x\n\n"}), (std::vector<std::string>{": c\ndata: x\n"}));
  EXPECT_EQ(blocks_of({"da", "ta: split\n", "\n", "\n\n"}), (std::vector<std::string>{"data: split\n"}));
  EXPECT_EQ(blocks_of({"data: \xff\n\n"}), (std::vector<std::string>{"data: \xEF\xBF\xBD\n"}));
  EXPECT_EQ(blocks_of({"data: tail-without-end"}), (std::vector<std::string>{}));
}

// kLiveCeiling bounds one line including its newline. kLiveCeiling-1 characters plus a newline
// give a block of exactly kLiveCeiling bytes, while kLiveCeiling characters before the newline
// make feed return false. The last reader expects feed to fail on two 600000-character lines in
// one block.
TEST(LiveBlocks, CeilingsAreExact) {
  std::vector<std::string> got;
  nb::LiveBlockReader ok([&](std::string&& b) { got.push_back(std::move(b)); return true; });
  std::string line(nb::kLiveCeiling - 1, 'a');
  EXPECT_TRUE(ok.feed(line + "\n\n"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), nb::kLiveCeiling);
  nb::LiveBlockReader too_long([](std::string&&) { return true; });
  EXPECT_FALSE(too_long.feed(std::string(nb::kLiveCeiling, 'a') + "\n"));
  nb::LiveBlockReader big_block([](std::string&&) { return true; });
  EXPECT_FALSE(big_block.feed(std::string(600000, 'a') + "\n" + std::string(600000, 'b') + "\n"));
}

// A slash in the agent id moves the rest into a subagent parameter, and the topic is
// percent-encoded, so "t 1" becomes t%201. An empty or absent topic is left out, and a trailing
// slash on the base is not doubled. A leading slash makes the whole id one encoded segment, and
// for "zura~h1~ag7/sub" the agent in the path becomes ag7.
TEST(LiveUrl, BuildsPathAndQuery) {
  EXPECT_EQ(nb::live_url("https://b/", "a1/reviewer", "t 1"), "https://b/api/agents/a1/live?topic=t%201&subagent=reviewer");
  EXPECT_EQ(nb::live_url("https://b", "a1", std::nullopt), "https://b/api/agents/a1/live");
  EXPECT_EQ(nb::live_url("https://b", "/a1", ""), "https://b/api/agents/%2Fa1/live");
  EXPECT_EQ(nb::live_url("https://z", "zura~h1~ag7/sub", std::nullopt), "https://z/api/agents/ag7/live?subagent=sub");
}

class LiveStreamTest : public novra::test::BridgeEnvTest {
 protected:
  // Ends both subscriptions and waits up to 5 s for their threads, so a stream from one test
  // cannot emit into the next; the read timeout goes back to 45 s.
  ~LiveStreamTest() override {
    nb::bridge_live_unsubscribe();
    nb::bridge_workspace_unsubscribe();
    novra::test::wait_until([] { return nb::live_threads_running() == 0; }, 5s, 10ms);
    EXPECT_EQ(nb::live_threads_running(), 0);
    nb::testing_set_stream_read_timeout(45s);
  }
  std::vector<json> frames(const std::string& event) {
    std::vector<json> out;
    for (const auto& e : shell.events())
      if (e.name == event) out.push_back(e.payload_value());
    return out;
  }
  std::vector<std::string> raw(const std::string& event) {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
      if (e.name == event) out.push_back(e.payload);
    return out;
  }
  // Polls every 10 ms for up to 5 s until at least n events of that name have arrived, returning
  // false on timeout.
  bool wait_frames(const std::string& event, std::size_t n) {
    return novra::test::wait_until([&] { return frames(event).size() >= n; }, 5s, 10ms);
  }
  novra::platform::HeadlessShell shell;
};

// The open event's sub is the agent id, a pipe and the topic. The ": hi" comment block yields no
// frame, and the request carries the bearer token and the event-stream Accept header.
TEST_F(LiveStreamTest, ConversationStreamOpensAndForwardsBlocks) {
  write_session(session_on(bridge.base_url(), "s1"));
  bridge.route("GET", "/api/agents/a1/live",
               {.stream = {{": hi\n\n", 0ms}, {"event: msg\ndata: {\"x\":1}\n\n", 20ms}}, .hold_open = true});
  ASSERT_TRUE(nb::bridge_live_subscribe(shell, "a1/reviewer", "t 1"));
  ASSERT_TRUE(wait_frames("bridge-live", 2));
  auto f = frames("bridge-live");
  EXPECT_EQ(raw("bridge-live")[0], R"({"sub":"a1/reviewer|t 1","kind":"open","block":""})");
  EXPECT_EQ(f[1]["block"], "event: msg\ndata: {\"x\":1}\n");
  auto req = bridge.requests("GET", "/api/agents/a1/live").at(0);
  EXPECT_EQ(req.target, "/api/agents/a1/live?topic=t%201&subagent=reviewer");
  EXPECT_EQ(req.header("authorization"), "Bearer s1");
  EXPECT_EQ(req.header("accept"), "text/event-stream");
  // A new subscription replaces the old stream.
  bridge.route("GET", "/api/agents/a2/live", {.stream = {{"data: 2\n\n", 0ms}}, .hold_open = true});
  ASSERT_TRUE(nb::bridge_live_subscribe(shell, "a2", std::nullopt));
  ASSERT_TRUE(wait_frames("bridge-live", 4));
  // Events 3 and 4 are the open and the frame of the replacement stream; with no topic the sub
  // ends in a bare pipe.
  EXPECT_EQ(frames("bridge-live")[3]["sub"], "a2|");
}

// A 404 produces no open event, and the subscription tries again; the test allows 3 s for the
// second request.
TEST_F(LiveStreamTest, ErrorStatusIsRetriedWithoutOpen) {
  write_session(session_on(bridge.base_url(), "s1"));
  bridge.route("GET", "/api/agents/a1/live", {.status = 404});
  ASSERT_TRUE(nb::bridge_live_subscribe(shell, "a1", std::nullopt));
  EXPECT_TRUE(bridge.wait_for("GET", "/api/agents/a1/live", 2, 3s)) << "second attempt after one second";
  EXPECT_TRUE(frames("bridge-live").empty());
}

// A 401 leads to one refresh, after which the stream is requested again with the new token: one
// refresh and two GETs in total.
TEST_F(LiveStreamTest, ExpiredTokenIsRefreshedOnceAndTheStreamOpens) {
  write_session(session_on(bridge.base_url(), "old"));
  bridge.handle("GET", "/api/agents/a1/live", [](const novra::test::RecordedRequest& r) {
    if (r.header("authorization") != "Bearer new") return FakeReply{.status = 401};
    return FakeReply{.stream = {{"data: ok\n\n", 0ms}}, .hold_open = true};
  });
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"new"})"});
  ASSERT_TRUE(nb::bridge_live_subscribe(shell, "a1", std::nullopt));
  ASSERT_TRUE(wait_frames("bridge-live", 2));
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(bridge.count("GET", "/api/agents/a1/live"), 2u);
}

// With no session signed in, the workspace stream takes its base and key from the host owner
// access hook. It sends the key as a bearer token to /api/live, and its sub is "@workspace".
TEST_F(LiveStreamTest, WorkspaceUsesTheOwnBridgeWhenNobodyIsSignedIn) {
  std::string base = bridge.base_url();
  nb::Neighbours n;
  n.host_owner_access = [base] { return nb::OwnerAccess{nb::OwnerAccessKind::Access, base, "ownerkey"}; };
  nb::set_neighbours(n);
  bridge.route("GET", "/api/live", {.stream = {{"data: w\n\n", 0ms}}, .hold_open = true});
  ASSERT_TRUE(nb::bridge_workspace_subscribe(shell));
  ASSERT_TRUE(wait_frames("bridge-workspace", 2));
  EXPECT_EQ(raw("bridge-workspace")[1], R"({"sub":"@workspace","kind":"frame","block":"data: w\n"})");
  EXPECT_EQ(bridge.requests("GET", "/api/live")[0].header("authorization"), "Bearer ownerkey");
}

// With the read timeout cut to 1 s, a stream that goes quiet after one block is reconnected within
// 6 s. A line longer than kLiveCeiling likewise ends the stream, logs the ceiling message and
// leads to a second request.
TEST_F(LiveStreamTest, StalledStreamReconnectsAndOversizedLineBreaksIt) {
  nb::testing_set_stream_read_timeout(1s);
  write_session(session_on(bridge.base_url(), "s1"));
  bridge.route("GET", "/api/agents/a1/live", {.stream = {{"data: 1\n\n", 0ms}}, .hold_open = true});
  ASSERT_TRUE(nb::bridge_live_subscribe(shell, "a1", std::nullopt));
  EXPECT_TRUE(bridge.wait_for("GET", "/api/agents/a1/live", 2, 6s)) << "a silent stream is treated as broken";

  bridge.route("GET", "/api/agents/a2/live", {.stream = {{std::string(nb::kLiveCeiling + 10, 'x'), 0ms}}, .hold_open = true});
  ASSERT_TRUE(nb::bridge_live_subscribe(shell, "a2", std::nullopt));
  EXPECT_TRUE(bridge.wait_for("GET", "/api/agents/a2/live", 2, 6s));
  EXPECT_NE(log_text().find("живой канал: строка длиннее потолка — рвём поток"), std::string::npos);
}

// Logout stops the live thread, and no reconnect follows: the stream address is requested only
// once.
TEST_F(LiveStreamTest, SignOutEndsTheStream) {
  write_session(session_on(bridge.base_url(), "s1"));
  bridge.route("GET", "/api/agents/a1/live", {.stream = {{"data: 1\n\n", 0ms}}, .hold_open = true});
  ASSERT_TRUE(nb::bridge_live_subscribe(shell, "a1", std::nullopt));
  ASSERT_TRUE(wait_frames("bridge-live", 2));
  ASSERT_TRUE(nb::bridge_logout());
  novra::test::wait_until([] { return nb::live_threads_running() == 0; }, 5s, 10ms);
  EXPECT_EQ(nb::live_threads_running(), 0);
  EXPECT_EQ(bridge.count("GET", "/api/agents/a1/live"), 1u);
}

}  // namespace
