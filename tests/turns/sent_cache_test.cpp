/*
 * Exercises the guard against repeated client message ids: sent_message_claim returns nothing and
 * marks the key running when the key is free or stale, and otherwise returns the stored state.
 * sent_message_record replaces that state with Failed, Replied or Forget, and each state stays
 * fresh for its own window from SentWindows::for_timeout. Explicit time points let each window be
 * checked to the second, and the fixture clears the cache before and after each test. The file
 * also checks the streamed guard, stream_duplicate_check, and the error marks and classes.
 */
#include <gtest/gtest.h>

#include "turns/sent_cache.hpp"

namespace novra::turns {
namespace {

using namespace std::chrono_literals;

class SentCacheTest : public ::testing::Test {
 protected:
  SentCacheTest() { sent_cache_testing::clear(); }
  ~SentCacheTest() override { sent_cache_testing::clear(); }
  SteadyClock::time_point t0 = SteadyClock::now();
  // Every test here uses the windows for a 600-second timeout.
  SentWindows w = SentWindows::for_timeout(600);
};

TEST_F(SentCacheTest, WindowsFollowTheTimeout) {
  EXPECT_EQ(w.running, 2700s);
  EXPECT_EQ(w.failed, 900s);
  EXPECT_EQ(w.replied, 21600s);
  auto huge = SentWindows::for_timeout(UINT64_MAX);
  EXPECT_GT(huge.running, 2700s);  // saturates, never wraps
}

TEST_F(SentCacheTest, EachStateStaysFreshForItsWindow) {
  // The first claim finds nothing and marks "k" running at t0; one second short of the running
  // window it still reports running.
  EXPECT_FALSE(sent_message_claim("k", t0, w));
  EXPECT_TRUE(std::holds_alternative<SentRunning>(*sent_message_claim("k", t0 + 2699s, w)));
  // At exactly the window's end the state is stale, so this claim succeeds and restarts the
  // running window.
  EXPECT_FALSE(sent_message_claim("k", t0 + 2700s, w));  // stale: claimed anew

  // A failure recorded at 3000s stays fresh until 3000 + 900: seen at 3899, gone at 3900.
  sent_message_record("k", SentFailed{"boom"}, t0 + 3000s);
  auto failed = sent_message_claim("k", t0 + 3899s, w);
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<SentFailed>(*failed).text, "boom");
  EXPECT_FALSE(sent_message_claim("k", t0 + 3900s, w));

  AgentReply reply{"ответ", {}, "", "", false};
  // A reply stays fresh for the longest window, 21600 seconds here.
  sent_message_record("k", SentReplied{reply}, t0 + 4000s);
  auto replied = sent_message_claim("k", t0 + 4000s + 21599s, w);
  ASSERT_TRUE(replied);
  EXPECT_EQ(std::get<SentReplied>(*replied).reply, reply);

  // Forget drops the key whatever the time, so the next claim succeeds.
  sent_message_record("k", SentForget{}, t0);
  EXPECT_FALSE(sent_message_claim("k", t0, w));
}

TEST_F(SentCacheTest, TheOldestKeyGoesAfter256) {
  // 257 claims, k0 to k256, leave room for 256, so only the oldest, k0, goes.
  for (int i = 0; i <= 256; ++i) sent_message_claim("k" + std::to_string(i), t0, w);
  EXPECT_FALSE(sent_cache_testing::contains("k0"));
  EXPECT_TRUE(sent_cache_testing::contains("k1"));
  EXPECT_TRUE(sent_cache_testing::contains("k256"));
}

TEST_F(SentCacheTest, RepeatedForgottenKeysCannotEvictAFreshClaim) {
  // A key claimed and forgotten again and again must not take many places
  // in the order list, or its old places would later evict fresh claims.
  for (int i = 0; i < 300; ++i) {
    sent_message_claim("again", t0, w);
    sent_message_record("again", SentForget{}, t0);
  }
  sent_message_claim("fresh", t0, w);
  // If each of the 300 claims of "again" had kept a place, its stale places would count and evict
  // "fresh"; with one place at most, fresh plus 250 others is 251 keys, under the 256 limit.
  for (int i = 0; i < 250; ++i) sent_message_claim("other" + std::to_string(i), t0, w);
  EXPECT_TRUE(sent_cache_testing::contains("fresh"));
  EXPECT_TRUE(std::holds_alternative<SentRunning>(*sent_message_claim("fresh", t0, w)));
}

TEST_F(SentCacheTest, StreamedClaimsAreTrimmedAndReleasedAsForget) {
  // An absent or blank id gives a claim that holds nothing, so such streams are never checked.
  EXPECT_FALSE(stream_duplicate_check(std::nullopt)->held());
  EXPECT_FALSE(stream_duplicate_check(std::string("   "))->held());
  {
    // The id is trimmed, so " m1 " and "m1" collide.
    auto claim = stream_duplicate_check(std::string(" m1 "));
    ASSERT_TRUE(claim);
    EXPECT_TRUE(claim->held());
    auto again = stream_duplicate_check(std::string("m1"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kDuplicateRunningText);
  }
  // Leaving the scope destroyed the claim, which records Forget, so "m1" can be claimed again.
  EXPECT_TRUE(stream_duplicate_check(std::string("m1"))->held());
}

TEST(ErrorMarks, StripAndClassify) {
  // Leading CONNECT: marks go first, then one TRANSIENT:, then whitespace is trimmed; a mark after
  // a space, or CONNECT: after TRANSIENT:, stays in the text.
  EXPECT_EQ(strip_error_prefixes("CONNECT:CONNECT:TRANSIENT: text "), "text");
  EXPECT_EQ(strip_error_prefixes("TRANSIENT:CONNECT:x"), "CONNECT:x");
  EXPECT_EQ(strip_error_prefixes("CONNECT: TRANSIENT:  "), "TRANSIENT:");
  EXPECT_EQ(strip_error_prefixes("TRANSIENT:  "), "");

  // Connect errors are matched without regard to case and are also transient, but a connect error
  // need not be transient; a timeout text counts as transient only, even when it mentions a
  // refused connection.
  struct Case {
    const char* text;
    bool connect, transient;
  } cases[] = {
      {"ssh: connect to host x: Connection refused", true, true},
      {"CONNECTION REFUSED", true, true},
      {"Превышен таймаут выполнения (600с); connection refused", false, true},
      {"Не удалось подключиться к агенту", true, false},
      {"error 15023", false, true},
      {"Overloaded", false, true},
      {"Сервис временно недоступен", false, true},
      {"bad request", false, false},
      // The HTTP client's own words.
      {"127.0.0.1:8080 не ответил вовремя — время ожидания ответа истекло (30 с)", false, true},
      {"соединение разорвано при получении ответа от 127.0.0.1:8080 (соединение разорвано другой стороной)", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_connect_error(c.text), c.connect) << c.text;
    EXPECT_EQ(is_transient_error(c.text), c.transient) << c.text;
  }
}

}  // namespace
}  // namespace novra::turns
