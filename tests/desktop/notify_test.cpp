// Notifications: which texts are shown under the PIN lock, how progress
// notices are throttled, replaced and withdrawn.
#include <gtest/gtest.h>

#include "desktop/fake_desktop.hpp"
#include "desktop/notify.hpp"

using namespace novra;
using novra::test::FakeDesktop;

// When unlocked, the real title and body are shown whatever the lock texts are. When locked, a
// missing or blank replacement falls back to the default lock texts, while a non-blank one is used
// exactly as given, leading spaces included.
TEST(NotificationText, LockedTextsReplaceTheContent) {
  using O = std::optional<std::string>;
  struct Case { bool locked; O lt, lb; const char* title; const char* body; };
  const Case cases[] = {
      {false, O("x"), O("y"), "Агент", "Ответ готов"},
      {true, std::nullopt, std::nullopt, "NOVRA Raveve", "Есть новое сообщение"},
      {true, O("   "), O(""), "NOVRA Raveve", "Есть новое сообщение"},
      {true, O("Заблокировано"), O("  с пробелами"), "Заблокировано", "  с пробелами"},
  };
  for (const Case& c : cases) {
    auto [t, b] = desktop::notification_text(c.locked, "Агент", "Ответ готов", c.lt, c.lb);
    EXPECT_EQ(t, c.title);
    EXPECT_EQ(b, c.body);
  }
}

TEST(NotificationText, ProgressTags) {
  // A tag depends only on its id: the same id gives the same 21-character tag, different ids give
  // different tags, and the empty id has a fixed expected value.
  EXPECT_EQ(desktop::progress_tag(""), "novra14650fb0739d0383");
  const std::string t = desktop::progress_tag("agent-1");
  EXPECT_EQ(t.size(), 21u);
  EXPECT_EQ(t, desktop::progress_tag("agent-1"));
  EXPECT_NE(t, desktop::progress_tag("agent-2"));
}

// The text reaches the desktop unchanged, with markup, quotes and shell-like text neither escaped
// nor stripped, and native notices carry an empty tag. The lock callback is read at each call, so
// flipping it switches the second notice to the lock texts.
TEST(Notifier, NativeNoticeCarriesTheTextAsGiven) {
  FakeDesktop desk;
  bool locked = false;
  desktop::Notifier n(desk, [&] { return locked; });
  n.notify_native("Агент 'Ф'", "<b>5 & 6</b> $(rm -rf /)", std::nullopt, std::nullopt);
  locked = true;
  n.notify_native("Агент", "секрет", std::nullopt, std::nullopt);
  ASSERT_EQ(desk.shown.size(), 2u);
  EXPECT_EQ(desk.shown[0].title, "Агент 'Ф'");
  EXPECT_EQ(desk.shown[0].body, "<b>5 & 6</b> $(rm -rf /)");
  EXPECT_EQ(desk.shown[0].tag, "");
  EXPECT_EQ(desk.shown[1].title, "NOVRA Raveve");
  EXPECT_EQ(desk.shown[1].body, "Есть новое сообщение");
}

TEST(Notifier, ProgressIsThrottledReplacedAndWithdrawn) {
  FakeDesktop desk;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  desktop::Notifier n(desk, [] { return false; }, [&] { return now; });
  const std::string tag = desktop::progress_tag("a1");
  using std::chrono::milliseconds;

  n.notify_progress("a1", "Агент", "думает", false, std::nullopt, std::nullopt);
  ASSERT_EQ(desk.shown.size(), 1u);
  EXPECT_EQ(desk.shown[0].tag, tag);
  EXPECT_FALSE(desk.shown[0].silent);  // the first notice pops up

  // 500 ms in, a changed body is dropped as too soon, and an unchanged body is dropped as a
  // repeat.
  now += milliseconds(500);
  n.notify_progress("a1", "Агент", "пишет", false, std::nullopt, std::nullopt);  // too soon: dropped
  n.notify_progress("a1", "Агент", "думает", false, std::nullopt, std::nullopt);  // same body: nothing
  EXPECT_EQ(desk.shown.size(), 1u);

  // 900 ms in, the update goes through. It is silent and reuses the tag, so it replaces the first
  // notice instead of popping up.
  now += milliseconds(400);  // 900 ms after the first
  n.notify_progress("a1", "Агент", "пишет", false, std::nullopt, std::nullopt);
  ASSERT_EQ(desk.shown.size(), 2u);
  EXPECT_TRUE(desk.shown[1].silent);
  EXPECT_EQ(desk.shown[1].tag, tag);

  // A finish for an unknown id withdraws nothing. For a known id it withdraws that tag and forgets
  // the entry, so the next notice counts as the first again.
  n.notify_progress("zz", "", "", true, std::nullopt, std::nullopt);  // no entry: nothing
  EXPECT_TRUE(desk.withdrawn.empty());
  n.notify_progress("a1", "", "", true, std::nullopt, std::nullopt);
  EXPECT_EQ(desk.withdrawn, std::vector<std::string>{tag});

  n.notify_progress("a1", "Агент", "снова", false, std::nullopt, std::nullopt);
  ASSERT_EQ(desk.shown.size(), 3u);
  EXPECT_FALSE(desk.shown[2].silent);  // a new round pops up again
}
