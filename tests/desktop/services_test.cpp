// The desktop's services as the command table reaches them: the pill's hot key
// and position land in config.json, the stored hot key is the one set up,
// and the setup step builds the tray and makes "main" hide on close.
#include <gtest/gtest.h>

#include "desktop/fake_desktop.hpp"
#include "desktop/setup.hpp"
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
