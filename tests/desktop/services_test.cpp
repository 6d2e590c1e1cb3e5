// The desktop's services as the command table reaches them: the pill's hot key
// and position land in config.json, the stored hot key is the one set up,
// and the setup step builds the tray and makes "main" hide on close (or quit
// where no tray could bring it back).
#include <gtest/gtest.h>

#include <deque>

#include "desktop/fake_desktop.hpp"
#include "desktop/setup.hpp"
#include "platform/headless/headless_shell.hpp"
#include "shell/config.hpp"
#include "support/temp_home.hpp"

using namespace novra;

namespace {

struct TrayDesktop : test::FakeDesktop {
  std::optional<platform::TraySpec> tray;
  std::vector<std::string> hide_on_close_labels;
  Status create_tray(const platform::TraySpec& plan) override {
    tray = plan;
    return {};
  }
  void hide_on_close(std::string_view label) override { hide_on_close_labels.emplace_back(label); }
};

}  // namespace

class ServicesTest : public test::TempHomeTest {};

TEST_F(ServicesTest, PillSettingsLandInConfigAndSetupWiresTheTray) {
  TrayDesktop desk;
  desk.monitor_list = {test::monitor(0, 0)};
  auto cfg = get_config();
  cfg.pillHotkey = "Alt+Space";
  ASSERT_TRUE(save_config(cfg).has_value());

  desktop::DesktopServices& services = desktop::desktop_services(desk);
  ASSERT_TRUE(services.setup(desktop::default_setup_hooks()).has_value());
  EXPECT_EQ(services.pill().hotkey_status().hotkey, "Alt+Space");
  EXPECT_TRUE(desk.window_exists("pill"));
  ASSERT_TRUE(desk.tray.has_value());
  EXPECT_EQ(desk.tray->id, "novra-tray");
  EXPECT_EQ(desk.tray->tooltip, "NOVRA Raveve");
  ASSERT_EQ(desk.tray->items.size(), 2u);
  EXPECT_EQ(desk.tray->items[0].text, "Показать окно");
  EXPECT_EQ(desk.tray->items[1].text, "Выйти");
  EXPECT_EQ(desk.hide_on_close_labels, std::vector<std::string>{"main"});

  desk.tray->on_activate();
  desk.tray->on_menu("tray_show");
  EXPECT_EQ(desk.show_count("main"), 2);
  desk.tray->on_menu("other");
  EXPECT_FALSE(desk.exit_code().has_value());
  desk.tray->on_menu("tray_quit");
  EXPECT_EQ(desk.exit_code(), 0);

  ASSERT_TRUE(services.pill().set_hotkey("Ctrl+Alt+K").has_value());
  EXPECT_EQ(get_config().pillHotkey, "Ctrl+Alt+K");
  ASSERT_TRUE(services.pill().move_by(-10000, 0).has_value());
  ASSERT_TRUE(get_config().pillPos.has_value());
  EXPECT_EQ(get_config().pillPos->x, 0);
}

// Closing the main window after the setup step: it hides while a tray icon
// is shown to bring it back, and ends the program (as "Выйти" does) on a
// desktop with no tray host, which may come and go while the program runs.
TEST_F(ServicesTest, ClosingMainHidesItWhileATrayIsShownAndQuitsWithoutOne) {
  struct Case {
    const char* what;
    std::vector<bool> hosts;  // the tray host's presence, in turn, before the close
    bool quits;
  };
  const Case cases[] = {
      {"a tray host", {true}, false},
      {"no tray host", {false}, true},
      {"a host that went away", {true, false}, true},
      {"a host that came later", {false, true}, false},
  };
  // The services stay bound to their shell for the process's life: each
  // case's shell outlives the loop.
  std::deque<platform::HeadlessShell> shells;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::HeadlessShell& shell = shells.emplace_back();
    ASSERT_TRUE(desktop::desktop_services(shell).setup(desktop::SetupHooks{}).has_value());
    ASSERT_TRUE(shell.has_tray());
    for (bool host : c.hosts) shell.set_tray_host(host);
    shell.press_close("main");
    EXPECT_TRUE(shell.window_exists("main"));
    EXPECT_FALSE(shell.window_visible("main"));
    EXPECT_EQ(shell.exit_code(), c.quits ? std::optional<int>(0) : std::nullopt);
    // Brought back through the tray, it hides again on the next close.
    if (!c.quits) {
      ASSERT_TRUE(shell.click_tray_item("tray_show"));
      EXPECT_TRUE(shell.window_visible("main"));
      shell.press_close("main");
      EXPECT_FALSE(shell.window_visible("main"));
      EXPECT_FALSE(shell.exit_code().has_value());
    }
  }
}
