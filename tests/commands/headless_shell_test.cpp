// The headless shell is what every command test asserts on, so its event
// record must keep emission order and its waits must not miss an event.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "platform/headless/headless_shell.hpp"

using novra::platform::HeadlessShell;
using namespace std::chrono_literals;

// Four threads each emit 200 events. Sequence numbers must run from 1 to 800 with no gaps, in
// record order. Within each `reqId` the counter `n` must rise one by one, so a thread's events
// keep their order even though threads interleave.
TEST(HeadlessShell, RecordsEventsInEmissionOrderPerThread) {
  HeadlessShell shell;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shell, t] {
      for (int i = 0; i < 200; ++i) shell.emit("chat-delta", nlohmann::json{{"reqId", t}, {"n", i}}.dump());
    });
  }
  for (auto& t : threads) t.join();
  auto events = shell.events();
  ASSERT_EQ(events.size(), 800u);
  std::vector<int> next(4, 0);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].seq, i + 1);
    auto payload = events[i].payload_value();
    int req = payload["reqId"];
    EXPECT_EQ(payload["n"].get<int>(), next[req]++);
  }
}

// The event is emitted 20 ms after `wait_for` starts, so the wait has to be woken by another
// thread's emit. The third argument is a sequence number to wait past. Passing `got->seq` excludes
// the event already seen, so the second wait times out.
TEST(HeadlessShell, WaitForSeesEventsFromOtherThreadsAndTimesOut) {
  HeadlessShell shell;
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    shell.emit("chat-done", "null");
  });
  auto got = shell.wait_for("chat-done", 5s);
  later.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "chat-done");
  EXPECT_FALSE(shell.wait_for("chat-done", 10ms, got->seq));
}

// An event aimed at the closed main window is dropped. One emitted with no window is still
// recorded, with an empty window name, even though main is closed.
TEST(HeadlessShell, EventsForAClosedWindowAreDropped) {
  HeadlessShell shell;
  shell.close_window("main");
  shell.emit("yandex-oauth-return", R"({"nonce":"x"})", "main");
  shell.emit("pill-toggle", "null");
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "pill-toggle");
  EXPECT_EQ(events[0].window, "");
}

// A missing label counts as success for `show_window`.
TEST(HeadlessShell, ShowWindowBringsItForwardAndCounts) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.hide_window("main"));
  EXPECT_FALSE(shell.window_visible("main"));
  ASSERT_TRUE(shell.show_window("main"));
  EXPECT_TRUE(shell.window_visible("main"));
  EXPECT_EQ(shell.show_count("main"), 1);
  EXPECT_TRUE(shell.show_window("nope"));  // a missing window is no error
}

// A second `create_window` with the same label returns false. `on_destroyed` runs once. Destroying
// the same window again returns true and does not run the handler a second time.
TEST(HeadlessShell, RunTimeWindowsHaveGeometryAndRunTheirCloseHandler) {
  HeadlessShell shell;
  EXPECT_FALSE(shell.window_exists("pill"));
  int destroyed = 0;
  novra::platform::WindowSpec plan;
  plan.label = "pill";
  plan.width = 460;
  plan.height = 72;
  plan.visible = false;
  plan.on_destroyed = [&] { ++destroyed; };
  ASSERT_TRUE(shell.create_window(plan));
  EXPECT_FALSE(shell.create_window(plan));
  EXPECT_TRUE(shell.window_exists("pill"));
  EXPECT_FALSE(shell.window_visible("pill"));
  ASSERT_TRUE(shell.set_window_position("pill", 100, 50, true));
  ASSERT_TRUE(shell.set_window_size("pill", 460, 300));
  auto g = shell.window_geometry("pill");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->x, 100);
  EXPECT_EQ(g->height, 300);
  ASSERT_TRUE(shell.destroy_window("pill"));
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(shell.window_geometry("pill"));
  ASSERT_TRUE(shell.destroy_window("pill"));
  EXPECT_EQ(destroyed, 1);
}
