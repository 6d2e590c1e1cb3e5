// The dispatcher's promises: every call is answered exactly once, slow
// bodies never stall other calls, synchronous calls keep their order, and
// answers for closed windows go nowhere.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "call_helpers.hpp"
#include "commands/raw_file_request.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/temp_home.hpp"
#include "support/test_time.hpp"

using namespace novra::commands;
using novra::commands::test_support::Answers;
using novra::commands::test_support::call_once;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A gate that blocked bodies wait on until the test opens it.
struct Gate {
  // One mutex guards both `open` and `waiting`, and one condition variable carries signals both
  // ways: `pass` wakes `wait_for_waiting` when a body arrives, and `release` wakes every body
  // parked in `pass`.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // The caller is counted as arrived before it blocks. A test that has seen `waiting` reach n
  // therefore knows n bodies are each holding a worker thread. Once `open` is set, any later
  // `pass` returns at once.
  void pass() {
    std::unique_lock lock(m);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Gives up quietly after 20 seconds instead of failing. The later checks on answers are what
  // catch a body that never started.
  void wait_for_waiting(int n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 20s, [&] { return waiting >= n; });
  }
  // `open` is never reset, so each fixture's gate opens only once. Bodies that reach the gate
  // after `release` go straight through.
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// Each test builds a fresh shell, gate and counters. A Dispatcher built with `table` serves the
// rows listed here, which exist only for these tests.
struct Fixture {
  novra::platform::HeadlessShell shell;
  Gate gate;
  // Only the `counted` body bumps this. A zero after a call proves that argument decoding failed
  // before the body was entered. It is atomic because bodies run on dispatcher threads.
  std::atomic<int> body_runs{0};
  // Bumped after a `blocked` body leaves the gate. This lets the destruction test see the body
  // finish after the dispatcher object is gone.
  std::atomic<int> blocked_done{0};
  std::mutex order_mutex;
  // `order` and `sync_threads` are written only under `order_mutex` by `in_order` bodies. Tests
  // read them after `wait_idle`, once no body can still be writing.
  std::vector<int> order;
  std::vector<std::thread::id> sync_threads;
  std::vector<Command> table;

  Fixture() {
    using enum Mode;
    table = {
        row("blocked", Async, {}, [this] {
          gate.pass();
          ++blocked_done;
          return json("done");
        }),
        row("trivial", Async, {}, [] { return json(1); }),
        row("counted", Async, {"n"}, [this](std::uint32_t n) {
          ++body_runs;
          return json(n);
        }),
        row("in_order", Sync, {"n"}, [this](std::uint32_t n) {
          std::lock_guard lock(order_mutex);
          order.push_back(static_cast<int>(n));
          sync_threads.push_back(std::this_thread::get_id());
          return json(n);
        }),
        row("throws", Async, {}, []() -> Reply { throw std::runtime_error("boom"); }),
        row("throws_sync", Sync, {}, []() -> Reply { throw 42; }),
        row("fails", Sync, {}, []() -> Reply { return novra::fail("RATE_LIMITED:30"); }),
    };
  }
};

// Lookup is exact. A changed case, a leading or trailing space, a prefix and the empty name all
// miss. The answer embeds the name verbatim, so the empty name yields "Command  not found" with
// two spaces.
TEST(Dispatcher, UnknownNamesAreAnsweredNotFound) {
  novra::platform::HeadlessShell shell;
  Dispatcher d(shell);
  for (std::string name : {"List_agents", "list_agents ", " list_agents", "LIST_AGENTS", "list", "", "nope_nope_nope"}) {
    Answer a = call_once(d, name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Command " + name + " not found");
  }
  // `handles` applies the same exact-match rule without making a call.
  EXPECT_TRUE(d.handles("list_agents"));
  EXPECT_FALSE(d.handles("list_agents "));
}

TEST(Dispatcher, BodyErrorsReachTheWindowUnchanged) {
  Fixture f;
  Dispatcher d(f.shell, f.table);
  Answer a = call_once(d, "fails");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "RATE_LIMITED:30");
}

TEST(Dispatcher, ABodyThatThrowsIsAnsweredOnceWithAnError) {
  Fixture f;
  Dispatcher d(f.shell, f.table);
  Answers answers;
  d.call(answers.make("a", "throws"));
  d.call(answers.make("s", "throws_sync"));
  // Both answers are counted after `wait_idle`, so a second, late answer to either call would
  // already show up as a count of 2.
  d.wait_idle();
  EXPECT_EQ(answers.count("a"), 1);
  EXPECT_EQ(answers.count("s"), 1);
  EXPECT_FALSE(answers.get("a").ok);
  // The async error only has to contain `kNoAnswerText`, while the sync error must equal it
  // exactly.
  EXPECT_NE(answers.get("a").text.find(kNoAnswerText), std::string::npos);
  EXPECT_EQ(answers.get("s").text, kNoAnswerText);
  // The workers survive: the next call is answered normally.
  EXPECT_EQ(call_once(d, "trivial").text, "1");
}

TEST(Dispatcher, AnAsyncArgumentErrorComesFromTheTaskAndTheBodyNeverRuns) {
  Fixture f;
  Dispatcher d(f.shell, f.table);
  Answer a = call_once(d, "counted", {{"n", "x"}});
  // The expected message names both the key and the command, then gives the decoder's own
  // complaint.
  EXPECT_EQ(a.text, "invalid args `n` for command `counted`: invalid type: string \"x\", expected u32");
  EXPECT_EQ(f.body_runs.load(), 0);
}

// With a bound of 128, each of the 100 blocked bodies gets its own worker. The bound still leaves
// room for the probe calls that follow.
TEST(Dispatcher, AHundredBlockedAsyncCallsAreAllAnsweredOnce) {
  Fixture f;
  Dispatcher d(f.shell, f.table, DispatcherOptions{.max_async_workers = 128});
  Answers answers;
  for (int i = 0; i < 100; ++i) d.call(answers.make("b" + std::to_string(i), "blocked"));
  // All 100 bodies must be parked before the probes run. Otherwise a quick answer could come from
  // a worker that was not yet held.
  f.gate.wait_for_waiting(100);
  // Slow bodies hold their workers, yet a new call is answered at once and
  // synchronous calls are not held up either.
  EXPECT_EQ(call_once(d, "trivial").text, "1");
  EXPECT_EQ(call_once(d, "in_order", {{"n", 7}}).text, "7");
  // No blocked call has answered yet, so both probe answers above arrived while all 100 workers
  // were held.
  EXPECT_EQ(answers.total(), 0u);
  f.gate.release();
  // `wait_total` waits for the answers, and `wait_idle` then makes sure no stray second answer is
  // still on its way before counts are checked.
  ASSERT_TRUE(answers.wait_total(100));
  d.wait_idle();
  for (int i = 0; i < 100; ++i) {
    std::string id = "b" + std::to_string(i);
    EXPECT_EQ(answers.count(id), 1) << id;
    EXPECT_EQ(answers.get(id).text, R"("done")");
  }
}

// Only 4 bodies can reach the gate, which is why the test waits for 4 rather than 10. The other
// six stay queued. After `release` they run, pass the open gate at once, and each answers.
TEST(Dispatcher, CallsBeyondTheWorkerBoundWaitTheirTurnAndAreNotLost) {
  Fixture f;
  Dispatcher d(f.shell, f.table, DispatcherOptions{.max_async_workers = 4});
  Answers answers;
  for (int i = 0; i < 10; ++i) d.call(answers.make("b" + std::to_string(i), "blocked"));
  f.gate.wait_for_waiting(4);
  EXPECT_EQ(answers.total(), 0u);
  f.gate.release();
  ASSERT_TRUE(answers.wait_total(10));
  d.wait_idle();
  EXPECT_EQ(answers.total(), 10u);
}

// All 200 calls are issued back to back from the test thread, so arrival order is 0 to 199.
TEST(Dispatcher, SynchronousCallsRunInArrivalOrderOnOneThread) {
  Fixture f;
  Dispatcher d(f.shell, f.table);
  Answers answers;
  for (int i = 0; i < 200; ++i) d.call(answers.make(std::to_string(i), "in_order", {{"n", i}}));
  d.wait_idle();
  ASSERT_EQ(f.order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(f.order[i], i);
  // Every sync body ran on one thread, and that thread is not the caller's. So `call` hands sync
  // work to a dispatcher thread rather than running it inline.
  for (auto id : f.sync_threads) EXPECT_EQ(id, f.sync_threads.front());
  EXPECT_NE(f.sync_threads.front(), std::this_thread::get_id());
}

// The window is closed while its body is parked in the gate, so the answer is produced only after
// its target is gone.
TEST(Dispatcher, AnAnswerForAClosedWindowGoesNowhere) {
  Fixture f;
  Dispatcher d(f.shell, f.table);
  Answers answers;
  f.shell.open_window("pill", false);
  d.call(answers.make("p", "blocked", json::object(), "pill"));
  f.gate.wait_for_waiting(1);
  f.shell.close_window("pill");
  f.gate.release();
  d.wait_idle();
  // The dropped answer is never delivered, yet `in_flight` still returns to 0. The call is retired
  // even though nobody received its reply.
  EXPECT_EQ(answers.count("p"), 0);
  EXPECT_EQ(d.in_flight(), 0u);
}

// The shell opens the pill window before the dispatcher exists. A built-in command called from it
// is answered normally, here with the platform's refusal.
TEST(Dispatcher, EveryCommandMayBeCalledFromThePill) {
  novra::platform::HeadlessShell shell;
  shell.open_window("pill", false);
  Dispatcher d(shell);
  Answers answers;
  d.call(answers.make("p", "share_text_native", {{"text", "hi"}}, "pill"));
  EXPECT_EQ(answers.get("p").text, "native-share-unsupported");
}

TEST(Dispatcher, UnsubscribingWithoutAStreamAnswersNull) {
  novra::platform::HeadlessShell shell;
  Dispatcher d(shell);
  EXPECT_EQ(call_once(d, "bridge_live_unsubscribe").text, "null");
  // An array is accepted as args here and still yields `null`.
  EXPECT_EQ(call_once(d, "bridge_workspace_unsubscribe", json::array()).text, "null");
}

// The path and text values do not matter. Even an empty text gets the same refusal.
TEST(Dispatcher, NativeShareIsRefusedOnThisPlatform) {
  novra::platform::HeadlessShell shell;
  Dispatcher d(shell);
  EXPECT_EQ(call_once(d, "share_file_native", {{"path", "/etc/hosts"}}).text, "native-share-unsupported");
  EXPECT_EQ(call_once(d, "share_text_native", {{"text", ""}}).text, "native-share-unsupported");
}

// ---- the raw upload ----

Answer raw_call(Dispatcher& d, std::optional<std::string> bytes, Headers headers, json args = json::object()) {
  // Bytes and headers are set straight on the Call. A `nullopt` for bytes stands for a call that
  // carried no raw body.
  Answers answers;
  Call c = answers.make("x", "save_file_raw", std::move(args));
  c.bytes = std::move(bytes);
  c.headers = std::move(headers);
  d.call(std::move(c));
  return answers.get("x");
}

// `TempHome` keeps the stored file from the last step out of the real home folder.
TEST(RawUpload, AJsonBodyIsRefusedEvenWithNameAndData) {
  novra::test::TempHome home;  // past the name check the file is stored
  novra::platform::HeadlessShell shell;
  Dispatcher d(shell);
  // A name header and base64 data in args are not enough: without raw bytes the first refusal
  // comes back.
  Answer a = raw_call(d, std::nullopt, {{"x-file-name", "a.txt"}}, {{"name", "a.txt"}, {"dataBase64", "YQ=="}});
  EXPECT_EQ(a.text, "Файл пришёл не байтами");
  EXPECT_EQ(raw_call(d, "abc", {}).text, "Нет имени файла");
  // Past the name check the store takes over.
  Answer stored = raw_call(d, "abc", {{"X-File-Name", "a.txt"}});
  EXPECT_TRUE(stored.ok) << stored.text;
  EXPECT_NE(stored.text.find("\"name\":\"a.txt\""), std::string::npos) << stored.text;
}

struct NameCase {
  std::string header;
  std::optional<std::string> name;  // nothing: "Нет имени файла"
};

class RawUploadName : public ::testing::TestWithParam<NameCase> {};

// The name is read only from the `x-file-name` header. The Content-Type header is just company for
// it.
TEST_P(RawUploadName, DecodesThePercentEncodedName) {
  std::string bytes = "data";
  Headers headers = {{"Content-Type", "application/octet-stream"}, {"x-file-name", GetParam().header}};
  // The Request holds pointers to the local `bytes` and `headers`, so both must outlive `r`.
  Request r{nullptr, &bytes, &headers};
  auto got = raw_upload_file_name(r);
  if (GetParam().name) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *GetParam().name);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Нет имени файла");
  }
}

// Escapes decode in either hex case, and '+' stays a plus rather than becoming a space. A tab
// passes, and an empty header gives an empty name rather than no name. Truncated escapes, non-hex
// digits, unescaped non-ASCII text, a newline, and the `%FF` and `%C0%AF` escapes are all refused.
INSTANTIATE_TEST_SUITE_P(
    Names, RawUploadName,
    ::testing::Values(NameCase{"%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf", "отчёт.pdf"},
                      NameCase{"a%20b+c.txt", "a b+c.txt"}, NameCase{"%41%42", "AB"},
                      NameCase{"%d0%be.txt", "о.txt"}, NameCase{"tab\there", "tab\there"},
                      NameCase{"", ""}, NameCase{"a%4", std::nullopt}, NameCase{"a%", std::nullopt},
                      NameCase{"a%G1", std::nullopt}, NameCase{"a%-1", std::nullopt},
                      NameCase{"%FFname.txt", std::nullopt}, NameCase{"отчёт.pdf", std::nullopt},
                      NameCase{"a\nb", std::nullopt}, NameCase{"%C0%AF", std::nullopt}));

}  // namespace

// `close` stops new calls at once but lets a running body finish and deliver its answer. Its
// return value says whether everything ended within the given wait.
TEST(DispatcherClose, RefusesNewCallsAndReportsBodiesStillRunning) {
  Fixture f;
  Dispatcher d(f.shell, f.table);
  Answers answers;
  d.call(answers.make("b", "blocked"));
  f.gate.wait_for_waiting(1);
  // The 50 ms wait expires while the body is still parked, so `close` reports false.
  EXPECT_FALSE(d.close(50ms));
  Answer late = call_once(d, "trivial");
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.text, kClosedText);
  f.gate.release();
  // After release the same dispatcher can be closed again. This time the body ends inside the
  // wait, so `close` returns true.
  EXPECT_TRUE(d.close(10s));
  EXPECT_EQ(answers.get("b").text, R"("done")");
}

TEST(DispatcherClose, DestructionDoesNotWaitLongForBlockedBodies) {
  Fixture f;
  Answers answers;
  // `exit_grace` bounds how long destruction waits for running bodies. The 5 s limit, scaled for
  // slow machines, leaves plenty of slack over 100 ms.
  auto d = std::make_unique<Dispatcher>(f.shell, f.table, DispatcherOptions{.exit_grace = 100ms});
  d->call(answers.make("b", "blocked"));
  f.gate.wait_for_waiting(1);
  auto start = std::chrono::steady_clock::now();
  d.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, novra::test::scaled(5s));
  // The body ends later on its own; its answer goes nowhere.
  f.gate.release();
  // Polls every 1 ms for up to 2 s until the abandoned body has left the gate.
  novra::test::wait_until([&] { return f.blocked_done.load() != 0; }, 2s, 1ms);
  EXPECT_EQ(f.blocked_done.load(), 1);
  // Gives a late answer time to arrive before checking that none did.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(answers.count("b"), 0);
}
