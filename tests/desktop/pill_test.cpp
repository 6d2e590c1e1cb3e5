// The pill's native half on a desktop without a display: placement, the
// height limits, dragging with its saved position, the hot key with its
// fallbacks, and the PIN lock.
#include <gtest/gtest.h>

#include "desktop/fake_desktop.hpp"
#include "desktop/pill.hpp"

using namespace novra;
using novra::test::FakeDesktop;
using novra::test::monitor;

namespace {

// The fixture uses one 1920 x 1080 monitor with a 40-pixel panel. Its callbacks record the saved
// position, the saved hot key and log lines, and the pill reads the lock through env.locked. The
// pill is built in SetUp, but its window appears only through create_window or a hot key press.
struct PillFixture : ::testing::Test {
  FakeDesktop desk;
  std::optional<std::pair<double, double>> saved;
  std::string saved_hotkey;
  bool locked = false;
  std::vector<std::string> log;
  std::unique_ptr<desktop::Pill> pill;

  void SetUp() override {
    desk.monitor_list = {monitor(0, 0)};
    desktop::PillEnv env;
    env.saved_position = [this] { return saved; };
    env.save_position = [this](double x, double y) -> Status {
      saved = std::make_pair(x, y);
      return {};
    };
    env.save_hotkey = [this](const std::string& h) -> Status {
      saved_hotkey = h;
      return {};
    };
    env.locked = [this] { return locked; };
    env.log = [this](std::string_view c, std::string_view m) { log.push_back(std::string(c) + ": " + std::string(m)); };
    pill = std::make_unique<desktop::Pill>(desk, env);
  }
  // at() throws if the pill window was never created.
  const platform::WindowGeometry& geo() { return desk.geometry.at("pill"); }
};

}  // namespace

TEST_F(PillFixture, WindowSettingsAndDefaultPlacement) {
  ASSERT_TRUE(pill->create_window().has_value());
  const platform::WindowSpec& s = desk.specs.at("pill");
  EXPECT_EQ(s.url, "pill.html");
  EXPECT_EQ(s.title, "NOVRA Pill");
  EXPECT_EQ(s.width, 460);
  EXPECT_EQ(s.height, 72);
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.transparent && s.always_on_top && s.all_workspaces && s.skip_taskbar);
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.external);
  // Centred, 120 pixels above the bottom of the whole monitor.
  EXPECT_EQ(geo().x, (1920 - 460) / 2);
  EXPECT_EQ(geo().y, 1080 - 72 - 120);
  // A second creation changes nothing.
  EXPECT_TRUE(pill->create_window().has_value());
}

TEST_F(PillFixture, DefaultPlacementOnAScaledMonitorAndWithoutOne) {
  desk.monitor_list = {monitor(0, 0, 2.0)};
  ASSERT_TRUE(pill->create_window().has_value());
  // The fake applies scale only on set calls, so the test sets the physical size 920 x 144 itself.
  // Then x = (3840 - 920) / 2 = 1460 and y = 2160 - 144 - 240 = 1776, with the 120-pixel offset
  // scaled to 240.
  desk.geometry["pill"].scale = 2;
  desk.geometry["pill"].width = 920;
  desk.geometry["pill"].height = 144;
  pill->place();
  EXPECT_EQ(geo().x, (3840 - 920) / 2);
  EXPECT_EQ(geo().y, 2160 - 144 - 240);

  // With no monitor at all, place falls back to one center_window call.
  desk.monitor_list.clear();
  pill->place();
  EXPECT_EQ(desk.center_calls, 1);
}

TEST_F(PillFixture, HeightIsKeptBetweenTheLimits) {
  ASSERT_TRUE(pill->create_window().has_value());
  struct Case { double asked, got; };
  // Heights are clamped to 72..520 and the width stays 460: 10 gives 72, 1000 gives 520, and
  // values in range pass through.
  for (Case c : {Case{10, 72}, Case{1000, 520}, Case{300, 300}, Case{72, 72}}) {
    ASSERT_TRUE(pill->resize(c.asked).has_value());
    EXPECT_EQ(geo().width, 460);
    EXPECT_EQ(geo().height, c.got) << c.asked;
  }
}

TEST_F(PillFixture, CommandsWithoutAWindowSucceedQuietly) {
  // Without a window these commands succeed doing nothing: no window is created and no position is
  // saved.
  EXPECT_TRUE(pill->resize(200).has_value());
  EXPECT_TRUE(pill->move_by(5, 5).has_value());
  EXPECT_TRUE(pill->hide().has_value());
  EXPECT_TRUE(desk.specs.empty());
  EXPECT_FALSE(saved.has_value());
}

TEST_F(PillFixture, SavedPositionOnAMonitorThatIsGoneIsPulledIntoTheWorkArea) {
  // x 3000 lies outside the only monitor, so it is pulled to the right edge, 1920 - 460 = 1460,
  // while y 500 is already inside and kept.
  saved = std::make_pair(3000.0, 500.0);  // was on a second monitor to the right
  ASSERT_TRUE(pill->create_window().has_value());
  EXPECT_EQ(geo().x, 1920 - 460);
  EXPECT_EQ(geo().y, 500);
}

TEST_F(PillFixture, DraggingPastThePanelStopsAtTheWorkAreaAndIsSaved) {
  ASSERT_TRUE(pill->create_window().has_value());
  desk.geometry["pill"].x = 100;
  desk.geometry["pill"].y = 900;
  // (100, 900) moved by (-500, 400) gives (-400, 1300), which is clamped to (0, 1040 - 72 = 968)
  // at the work area's bottom. The clamped point is what gets saved.
  ASSERT_TRUE(pill->move_by(-500, 400).has_value());
  EXPECT_EQ(geo().x, 0);
  EXPECT_EQ(geo().y, 1040 - 72);  // touching the panel, not under it
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->first, 0);
  EXPECT_EQ(saved->second, 1040 - 72);
}

TEST_F(PillFixture, ClampUsesTheMonitorHoldingThePoint) {
  const std::vector<platform::MonitorInfo> two = {monitor(0, 0), monitor(1920, 0, 1.0, false)};
  // (3800, 1060) lies on the second monitor, so its work area applies: x = 3840 - 460 = 3380 and y
  // = 968.
  auto [x, y] = desktop::clamp_pill_position(two, std::nullopt, 3800, 1060);
  EXPECT_EQ(x, 1920 + 1920 - 460);
  EXPECT_EQ(y, 1040 - 72);
  auto [x2, y2] = desktop::clamp_pill_position({}, std::nullopt, -5, -7);
  EXPECT_EQ(x2, -5);  // no monitor at all: unchanged
  EXPECT_EQ(y2, -7);
}

TEST_F(PillFixture, HotkeyFallbacksSkipTheConfiguredOne) {
  // The configured key is taken, so the first fallback in order that is not the configured one is
  // registered and logged.
  desk.taken_hotkeys = {"Alt+Space"};
  pill->register_hotkey_with_fallbacks("Alt+Space");
  auto st = pill->hotkey_status();
  EXPECT_EQ(st.hotkey, "CmdOrCtrl+Shift+Space");
  EXPECT_TRUE(st.registered);
  EXPECT_EQ(st.error, "");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "pill: основной хоткей 'Alt+Space' занят — активирован запасной 'CmdOrCtrl+Shift+Space'");
  EXPECT_EQ(saved_hotkey, "");  // a fallback taken at start-up is not written back
}

TEST_F(PillFixture, EveryHotkeyTakenLeavesTheLastFailure) {
  desk.taken_hotkeys = {"Ctrl+Q", "CmdOrCtrl+Shift+Space", "Alt+Space", "CmdOrCtrl+Shift+M",
                        "CmdOrCtrl+Alt+Space"};
  // All four fallbacks are tried in order, and the status reports the last one tried, with its
  // error and registered false.
  pill->register_hotkey_with_fallbacks("Ctrl+Q");
  auto st = pill->hotkey_status();
  EXPECT_EQ(st.hotkey, "CmdOrCtrl+Alt+Space");
  EXPECT_FALSE(st.registered);
  EXPECT_EQ(st.error.rfind("Не удалось зарегистрировать 'CmdOrCtrl+Alt+Space' (возможно, занята другим приложением): ", 0), 0u);
  EXPECT_EQ(log.back(), "pill: не удалось зарегистрировать ни основной 'Ctrl+Q', ни запасные хоткеи");
  EXPECT_EQ(model::serialize_hotkey_status(st).rfind("{\"hotkey\":\"CmdOrCtrl+Alt+Space\",\"registered\":false,\"error\":", 0), 0u);
}

TEST_F(PillFixture, SetHotkey) {
  pill->register_hotkey_with_fallbacks("CmdOrCtrl+Shift+Space");
  // Blank: nothing changes.
  auto blank = pill->set_hotkey("   ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), "Пустая горячая клавиша");
  EXPECT_TRUE(pill->hotkey_status().registered);

  // Unparsable: its own error, the old key comes back.
  auto bad = pill->set_hotkey("Ctrl+Nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("Некорректная горячая клавиша 'Ctrl+Nope': ", 0), 0u);
  EXPECT_EQ(pill->hotkey_status().hotkey, "CmdOrCtrl+Shift+Space");
  EXPECT_TRUE(pill->hotkey_status().registered);

  // Held by another program: the error names the new key, the old one works again.
  desk.taken_hotkeys = {"Ctrl+J"};
  // The error names the new key, the old key is registered again on its own, and nothing is saved.
  auto taken = pill->set_hotkey("Ctrl+J");
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().find("'Ctrl+J'"), std::string::npos);
  EXPECT_EQ(desk.hotkeys(), std::vector<std::string>{"CmdOrCtrl+Shift+Space"});
  EXPECT_EQ(saved_hotkey, "");

  // A free key, trimmed, is registered alone and saved.
  ASSERT_TRUE(pill->set_hotkey("  Alt+M \t").has_value());
  EXPECT_EQ(desk.hotkeys(), std::vector<std::string>{"Alt+M"});
  EXPECT_EQ(saved_hotkey, "Alt+M");
  EXPECT_EQ(log.back(), "pill: горячая клавиша пилюли: Alt+M");
}

TEST_F(PillFixture, HotkeyShowsThePillAndTellsThePageUnlessLocked) {
  pill->register_hotkey_with_fallbacks("CmdOrCtrl+Shift+Space");
  // While locked, a press is consumed: no window is made and no pill-toggle event is sent.
  locked = true;
  ASSERT_TRUE(desk.press_hotkey("CmdOrCtrl+Shift+Space"));
  EXPECT_FALSE(desk.window_exists("pill"));
  for (const auto& e : desk.events()) EXPECT_NE(e.name, "pill-toggle");

  locked = false;
  // The first unlocked press creates the window, and every press sends pill-toggle with a null
  // payload and an empty window field, so two presses give two events.
  ASSERT_TRUE(desk.press_hotkey("CmdOrCtrl+Shift+Space"));  // the window is made on first use
  EXPECT_TRUE(desk.window_visible("pill"));
  ASSERT_TRUE(desk.press_hotkey("CmdOrCtrl+Shift+Space"));  // again: shown again, told again
  int toggles = 0;
  for (const auto& e : desk.events()) toggles += e.name == "pill-toggle" && e.payload == "null" && e.window.empty();
  EXPECT_EQ(toggles, 2);
}
