/*
 * Exercises the app lock's PIN store through app_lock_set, app_lock_verify, app_lock_disable and
 * app_lock_mark, and checks the result both in the returned values and in app_lock.json read
 * straight from disk. Each test runs in a temporary home with a fake clock installed through
 * app_lock_testing, and the process state is reset before and after, so one test's counters or
 * lock flag never carry into another. Five wrong entries start a 30-second wait, and each further
 * failure lengthens it by 30 seconds. The tests also cover a restart starting locked, damaged
 * files read as "no PIN", writes that fail, and concurrent guesses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app_lock.hpp"
#include "shell/atomic_write.hpp"
#include "support/temp_home.hpp"

namespace novra::desktop {
namespace {

using nlohmann::json;
using test::read_file;
using test::write_file;

// A fixed start second makes every expected lockoutUntil a plain sum. The value is atomic because
// ParallelGuessesAreAllCounted reads the clock from eight threads.
std::atomic<std::int64_t> g_now{1'800'000'000};
std::int64_t fake_now() { return g_now.load(); }

// Each test starts as a fresh application run with a controllable clock.
class AppLockTest : public test::TempHomeTest {
 protected:
  void SetUp() override {
    g_now = 1'800'000'000;
    app_lock_testing::set_clock(&fake_now);
    app_lock_testing::reset_process_state();
  }
  // Clearing the clock hook and the state again stops any test that runs later from inheriting the
  // fake clock or a leftover lock.
  void TearDown() override {
    app_lock_testing::set_clock(nullptr);
    app_lock_testing::reset_process_state();
  }
  std::filesystem::path file() const { return home.data_dir() / "app_lock.json"; }
  // The file is re-read on each call, so it shows what was persisted and not what is held in
  // memory.
  json stored() const { return json::parse(read_file(file())); }
  // A nullopt current PIN is accepted only while no PIN is stored, as
  // ChangingAndRemovingNeedTheCurrentPin shows.
  void set_pin(const char* pin) { ASSERT_TRUE(app_lock_set(pin, std::nullopt).has_value()); }
  std::string log() const { return read_file(home.data_dir() / "logs" / "app.log"); }
};

TEST_F(AppLockTest, PinMustBeFourAsciiDigits) {
  // The bad shapes are lengths 3 and 5, a letter, whitespace, a trailing newline, non-ASCII digits
  // and an embedded NUL. The (ptr, 4) constructor keeps the NUL, so that PIN has length 4 and only
  // a check of every character rejects it.
  const std::string bad[] = {"123", "12345", "12a4", "", " 123", "12 3", "123\n",
                             "１２３４",   // full-width digits
                             "١٢٣٤",       // Arabic-Indic digits
                             std::string("12\0" "4", 4)};
  for (const auto& pin : bad) {
    auto r = app_lock_set(pin, std::nullopt);
    ASSERT_FALSE(r.has_value()) << pin;
    EXPECT_EQ(r.error(), "PIN-код: ровно 4 цифры") << pin;
  }
  EXPECT_FALSE(std::filesystem::exists(file()));

  // The shape is checked first, even while a wait runs.
  set_pin("1234");
  // Five wrong entries start a wait, yet the set calls below still get the shape error and
  // failedAttempts stays 5. So the shape is checked before both the lockout and the PIN
  // comparison.
  for (int i = 0; i < 5; ++i) app_lock_verify("0000");
  for (const auto& pin : bad) EXPECT_EQ(app_lock_set(pin, "1234").error(), "PIN-код: ровно 4 цифры");
  EXPECT_EQ(stored()["failedAttempts"], 5);
}

TEST_F(AppLockTest, FirstPinIsStoredHashedAndDoesNotLockTheOpenWindow) {
  EXPECT_FALSE(app_lock_is_locked());
  set_pin("0407");
  json f = stored();
  // Exactly four keys are stored. The hash and salt are checked only by length, and the PIN's own
  // text must appear nowhere in the file.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f["pinHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(f["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(f["failedAttempts"], 0);
  EXPECT_EQ(f["lockoutUntil"], 0);
  EXPECT_EQ(read_file(file()).find("0407"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(file()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(to_json_text(app_lock_status()),
            R"({"enabled":true,"pinLength":4,"maxAttempts":5,"attemptsLeft":5,"lockoutUntil":0})");
  // Setting the first PIN during a run leaves that run unlocked; only a new run starts locked (see
  // RestartWithPinStartsLocked).
  EXPECT_FALSE(app_lock_is_locked());
  EXPECT_NE(log().find("[applock] PIN-код входа установлен"), std::string::npos);
}

TEST_F(AppLockTest, WrongEntriesCountAndWaitsGrow) {
  set_pin("1234");
  // Each of the first four wrong entries lowers attemptsLeft by one and sets no deadline.
  for (std::uint32_t left : {4u, 3u, 2u, 1u}) {
    auto r = app_lock_verify("9999");
    EXPECT_EQ(to_json_text(r), R"({"ok":false,"attemptsLeft":)" + std::to_string(left) + R"(,"lockoutUntil":0})");
  }
  const std::int64_t t0 = g_now;
  auto fifth = app_lock_verify("9999");
  EXPECT_FALSE(fifth.ok);
  EXPECT_EQ(fifth.attemptsLeft, 0u);
  EXPECT_EQ(fifth.lockoutUntil, t0 + 30);

  // During the wait even the right PIN is not compared or counted.
  g_now += 10;
  for (const char* pin : {"9999", "1234"}) {
    auto r = app_lock_verify(pin);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.lockoutUntil, t0 + 30);
  }
  // During the wait both the wrong and the right PIN leave the counter at 5.
  EXPECT_EQ(stored()["failedAttempts"], 5);
  EXPECT_EQ(app_lock_status().lockoutUntil, t0 + 30);

  g_now = t0 + 30;
  // At exactly t0 + 30 the wait is over and status reports 0, so a deadline equal to the current
  // time no longer blocks.
  EXPECT_EQ(app_lock_status().lockoutUntil, 0);
  // The counter is not reset when the wait ends, so each failure past the fourth waits (failures -
  // 4) * 30 seconds: the 5th waits 30, the 6th 60, the 7th 90.
  auto sixth = app_lock_verify("9999");
  EXPECT_EQ(sixth.lockoutUntil, g_now + 60);
  g_now += 60;
  EXPECT_EQ(app_lock_verify("9999").lockoutUntil, g_now + 90);

  g_now += 90;
  // A correct PIN after the wait clears both the counter and the deadline, and attemptsLeft goes
  // back to 5.
  EXPECT_EQ(to_json_text(app_lock_verify("1234")), R"({"ok":true,"attemptsLeft":5,"lockoutUntil":0})");
  EXPECT_EQ(stored()["failedAttempts"], 0);
  EXPECT_EQ(stored()["lockoutUntil"], 0);
}

TEST_F(AppLockTest, ChangingAndRemovingNeedTheCurrentPin) {
  set_pin("1234");
  EXPECT_EQ(app_lock_set("5555", std::nullopt).error(), "Неверный текущий PIN-код");
  EXPECT_EQ(app_lock_set("5555", "0000").error(), "Неверный текущий PIN-код");
  EXPECT_EQ(app_lock_disable("0000").error(), "Неверный PIN-код");
  EXPECT_EQ(stored()["failedAttempts"], 3);
  // The current PIN gets no shape check: the empty and the one-digit entries are compared and
  // count as wrong tries 4 and 5.
  EXPECT_EQ(app_lock_disable("").error(), "Неверный PIN-код");
  EXPECT_EQ(app_lock_set("5555", "1").error(), "Неверный текущий PIN-код");
  // The fifth wrong entry started a wait: now everything is refused.
  EXPECT_EQ(app_lock_set("5555", "1234").error(), "Слишком много попыток, подождите");
  EXPECT_EQ(app_lock_disable("1234").error(), "Слишком много попыток, подождите");
  EXPECT_EQ(stored()["failedAttempts"], 5);

  // 31 seconds later the wait is over, and a successful change also resets the counter.
  g_now += 31;
  ASSERT_TRUE(app_lock_set("5555", "1234").has_value());
  EXPECT_EQ(stored()["failedAttempts"], 0);
  EXPECT_TRUE(app_lock_verify("5555").ok);
  ASSERT_TRUE(app_lock_disable("5555").has_value());
  // Removing the PIN deletes the file outright rather than blanking it.
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(app_lock_status().enabled);
  EXPECT_NE(log().find("[applock] PIN-код входа снят"), std::string::npos);
  // Without a PIN, removing again succeeds and verifying lets anyone in.
  EXPECT_TRUE(app_lock_disable("whatever").has_value());
  EXPECT_TRUE(app_lock_verify("0000").ok);
}

TEST_F(AppLockTest, SamePinTwiceGetsNewSaltAndHash) {
  set_pin("1111");
  json first = stored();
  // Setting the same PIN again draws a new salt, so the hash differs as well.
  ASSERT_TRUE(app_lock_set("1111", "1111").has_value());
  json second = stored();
  EXPECT_NE(first["salt"], second["salt"]);
  EXPECT_NE(first["pinHash"], second["pinHash"]);
}

TEST_F(AppLockTest, RestartWithPinStartsLocked) {
  set_pin("1234");
  // Resetting the process state acts as a new run: the file stays, so the app starts locked until
  // a correct verify.
  app_lock_testing::reset_process_state();
  EXPECT_TRUE(app_lock_is_locked());
  EXPECT_FALSE(app_lock_verify("4321").ok);
  EXPECT_TRUE(app_lock_is_locked());
  EXPECT_TRUE(app_lock_verify("1234").ok);
  EXPECT_FALSE(app_lock_is_locked());
}

TEST_F(AppLockTest, WindowCannotUnlockWithoutThePin) {
  set_pin("1234");
  app_lock_testing::reset_process_state();
  ASSERT_TRUE(app_lock_is_locked());
  // The window's unlock request is ignored unless a correct verify has happened since the last
  // lock.
  app_lock_mark(false);
  EXPECT_TRUE(app_lock_is_locked()) << "no PIN was entered since start";

  ASSERT_TRUE(app_lock_verify("1234").ok);
  // Locking again discards the earlier verify, so the next unlock request needs a new one.
  app_lock_mark(true);
  EXPECT_TRUE(app_lock_is_locked());
  app_lock_mark(false);
  EXPECT_TRUE(app_lock_is_locked()) << "the PIN entered before the last lock does not count";

  ASSERT_TRUE(app_lock_verify("1234").ok);
  app_lock_mark(false);
  EXPECT_FALSE(app_lock_is_locked());

  // Without a PIN there is nothing to guard.
  ASSERT_TRUE(app_lock_disable("1234").has_value());
  // With no PIN, mark simply sets and clears the flag.
  app_lock_mark(true);
  EXPECT_TRUE(app_lock_is_locked());
  app_lock_mark(false);
  EXPECT_FALSE(app_lock_is_locked());
}

TEST_F(AppLockTest, NoPinVerifyClearsTheFlag) {
  app_lock_mark(true);
  EXPECT_TRUE(app_lock_is_locked());
  EXPECT_EQ(to_json_text(app_lock_verify("")), R"({"ok":true,"attemptsLeft":5,"lockoutUntil":0})");
  EXPECT_FALSE(app_lock_is_locked());
}

TEST_F(AppLockTest, DamagedFileMeansNoPin) {
  // Truncated JSON, an empty file, an array, a wrongly typed hash, a key in the wrong letter case
  // and an empty hash all read as "no PIN": not locked at start, shown as disabled, and removable
  // with any input.
  for (std::string content : {"{", "", "[]", "{\"pinHash\": 5}", "{\"pinhash\": \"ab\", \"salt\": \"cd\"}",
                              "{\"pinHash\": \"\", \"salt\": \"00\"}"}) {
    write_file(file(), content);
    app_lock_testing::reset_process_state();
    EXPECT_FALSE(app_lock_is_locked()) << content;
    EXPECT_FALSE(app_lock_status().enabled) << content;
    EXPECT_TRUE(app_lock_disable("").has_value()) << content;
  }
}

TEST_F(AppLockTest, UnwritableFileDoesNotGiveUnlimitedGuesses) {
  set_pin("1234");
  using namespace atomic_write_testing;
  // Every file operation now fails with EIO, and save_lock_file confirms that writes fail. The
  // five wrong guesses never reach the file, yet the correct PIN is then refused with a 30-second
  // wait, so the count is kept in memory.
  ScopedHooks broken([](FileOp, const std::filesystem::path&) { return EIO; }, [](int) {});
  ASSERT_FALSE(save_lock_file({}).has_value());
  for (int i = 0; i < 5; ++i) app_lock_verify("0000");
  EXPECT_EQ(stored()["failedAttempts"], 0) << "the file really was not written";
  auto r = app_lock_verify("1234");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.lockoutUntil, g_now + 30);
  EXPECT_EQ(app_lock_status().attemptsLeft, 0u);
  EXPECT_EQ(app_lock_set("1111", "1234").error(), "Слишком много попыток, подождите");

  // A failed save of a new PIN is the command's error and changes nothing.
  g_now += 30;
  // After the wait the current PIN is accepted, but the failed write becomes the command's error,
  // prefixed with the file name.
  auto set = app_lock_set("1111", "1234");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().rfind("Запись app_lock.json: ", 0), 0u) << set.error();
}

TEST_F(AppLockTest, ParallelGuessesAreAllCounted) {
  set_pin("1234");
  std::vector<std::thread> threads;
  // Eight wrong guesses run at once. Exactly five counted requires each call's lockout check and
  // increment to act as one step.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { app_lock_verify("0000"); });
  for (auto& t : threads) t.join();
  // Five wrong entries start the wait; the rest are refused uncompared.
  EXPECT_EQ(stored()["failedAttempts"], 5);
}

TEST_F(AppLockTest, CheckPinWithoutPinStillAnswersFalse) {
  // With an empty stored record, check_pin answers false even for empty input, unlike verify,
  // which lets anyone in when no PIN is set.
  EXPECT_FALSE(app_lock_check_pin({}, ""));
  EXPECT_FALSE(app_lock_check_pin({}, "1234"));
}

}  // namespace
}  // namespace novra::desktop
