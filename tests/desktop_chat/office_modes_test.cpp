// Every change of the office panel's mode paints the real window, in both
// themes: the sidebar's "Поручения агентам", the panel's expand and collapse
// buttons and its collapsed rail are pressed with the pointer, and after each
// press the picture the display holds for the window is read back. A window
// that went blank shows one flat colour there; a painted one shows the
// sidebar with its text. The machines the tests run on have no graphics
// processor, so the window draws the way such computers draw it. Pictures
// under build/test-artifacts/desktop_office_modes/.
#include <gtest/gtest.h>

#include <png.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "desktop_chat/bridge_account.hpp"
#include "desktop_chat/window_rig.hpp"
#include "support/desktop_env.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_home.hpp"

using namespace novra;
using novra::test::FakeBridge;
using novra::test::RealWindow;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kArtifacts = fs::path(NOVRA_TEST_BIN_DIR).parent_path() / "test-artifacts" / "desktop_office_modes";

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

std::optional<Picture> read_png(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Picture p;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return p;
}

// How the colours of a rectangle of the picture spread: how many there are
// and which share of the pixels the commonest one covers.
struct Spread {
  std::size_t colours = 0;
  double commonest = 1.0;
};

Spread spread(const Picture& p, int x0, int y0, int x1, int y1) {
  x0 = std::clamp(x0, 0, p.width), x1 = std::clamp(x1, 0, p.width);
  y0 = std::clamp(y0, 0, p.height), y1 = std::clamp(y1, 0, p.height);
  std::map<std::uint32_t, std::size_t> seen;
  std::size_t total = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const unsigned char* px = &p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3];
      ++seen[(std::uint32_t(px[0]) << 16) | (std::uint32_t(px[1]) << 8) | px[2]];
      ++total;
    }
  Spread s;
  s.colours = seen.size();
  std::size_t most = 0;
  for (const auto& [colour, n] : seen) most = std::max(most, n);
  if (total) s.commonest = double(most) / double(total);
  return s;
}

void serve_office(FakeBridge& bridge) {
  const auto ok = [](const json& body) { return test::ok_json(body); };
  bridge.route("GET", "/api/office/summary",
               ok({{"mail", {{"unread", 0}, {"total", 0}}}, {"tasks", {{"open", 1}, {"done", 0}}}, {"meetings", {{"today", 0}}}}));
  bridge.route("GET", "/api/office/mail", ok({{"items", json::array()}, {"nextBefore", ""}}));
  bridge.route("GET", "/api/office/tasks",
               ok({{"items", json::array({{{"id", "t1"}, {"title", "Проверить договор поставки"}, {"status", "open"},
                                           {"agentId", "lawyer"}, {"agentName", "Ольга"}, {"createdAt", "2026-05-12T09:00:00Z"}}})}}));
  bridge.route("GET", "/api/office/meetings", ok({{"items", json::array()}}));
  bridge.route("GET", "/api/confirmations", ok({{"items", json::array()}}));
  bridge.route("GET", "/api/connections", ok({{"canManage", true}, {"available", json::array()}, {"connections", json::array()}}));
}

class DesktopOfficeModes : public test::SignedInWindowTest {};

TEST_F(DesktopOfficeModes, EveryModeChangePaintsTheWindowInBothThemes) {
  ASSERT_TRUE(env_->ok()) << env_->error();
  FakeBridge bridge;
  serve_office(bridge);
  test::sign_in_to(bridge, home_.data_dir());

  RealWindow w(*env_, home_.path(), kArtifacts);
  ASSERT_EQ(w.start(), "");
  ASSERT_TRUE(w.wait_js("document.querySelector('#office-panel-host .op-counters')")) << w.diagnosis();
  ASSERT_TRUE(w.wait_js("document.querySelector('#vk-tasks-link')?.offsetParent")) << w.diagnosis();
  // The account's first start shows its welcome over the window.
  if (w.wait_js("document.querySelector('#intro-skip')?.offsetParent", 5s)) {
    ASSERT_TRUE(w.click("#intro-skip")) << w.last_error();
    ASSERT_TRUE(w.wait_js("!document.querySelector('#intro-skip')?.offsetParent")) << w.diagnosis();
  }

  // The press, the mode the panel is in afterwards, and a name for its picture.
  struct Step {
    const char* control;
    const char* mode;
    const char* name;
  };
  const Step steps[] = {
      {"#vk-tasks-link", "full", "assignments"},
      {"#office-panel-host .op-mode-btn[data-mode=\"narrow\"]", "narrow", "restored"},
      {"#office-panel-host .op-grip", "full", "expanded"},
      {"#office-panel-host .op-grip", "narrow", "expanded-back"},
      {"#office-panel-host .op-mode-btn[data-mode=\"collapsed\"]", "collapsed", "collapsed"},
      {"#office-panel-host .op-expand", "narrow", "from-rail"},
  };
  for (const std::string theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    ASSERT_TRUE(w.js("localStorage.setItem('novra.theme', " + test::js_string(theme) +
                     "); document.documentElement.dataset.theme = " + test::js_string(theme) + "; return true;"))
        << w.last_error();
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      ASSERT_TRUE(w.wait_js("document.querySelector(" + test::js_string(step.control) + ")?.offsetParent"))
          << w.diagnosis();
      ASSERT_TRUE(w.click(step.control)) << w.last_error();
      if (!w.wait_js("document.querySelector('#office-panel-host')?.classList.contains(" +
                     test::js_string(std::string("op-mode-") + step.mode) + ")")) {
        w.screen(theme + "-" + step.name + "-not-changed");
        FAIL() << "the panel did not change its mode\n" << w.diagnosis();
      }
      if (std::string(step.name) == "assignments") {
        ASSERT_TRUE(w.wait_js("document.querySelector('#office-panel-host .op-nav-btn.active[data-section=\"assignments\"]')"))
            << w.diagnosis();
      }
      // What moves after the change has ended, and the engine has drawn
      // two frames since.
      ASSERT_TRUE(w.wait_js("document.getAnimations().length === 0")) << w.diagnosis();
      ASSERT_TRUE(w.js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"))
          << w.last_error();

      auto sidebar = w.js(R"(const r = document.querySelector('#sidebar')?.getBoundingClientRect();
        return r ? { x: r.left, y: r.top, w: r.width, h: r.height } : null;)");
      ASSERT_TRUE(sidebar && sidebar->is_object()) << w.last_error();
      EXPECT_GT((*sidebar)["w"].get<double>(), 100);
      EXPECT_GT((*sidebar)["h"].get<double>(), 300);

      auto file = w.screen(theme + "-" + step.name);
      ASSERT_TRUE(file) << w.last_error();
      auto picture = read_png(*file);
      ASSERT_TRUE(picture) << *file;
      const Spread whole = spread(*picture, 0, 0, picture->width, picture->height);
      EXPECT_LT(whole.commonest, 0.9) << "the window is nearly one colour: " << *file;
      const int sx = int((*sidebar)["x"].get<double>()), sy = int((*sidebar)["y"].get<double>());
      const Spread side = spread(*picture, sx, sy, sx + int((*sidebar)["w"].get<double>()),
                                 sy + int((*sidebar)["h"].get<double>()));
      // The sidebar's names, icons and entries are drawn: many colours, no
      // single one covering it.
      EXPECT_GT(side.colours, 20u) << "the sidebar is not drawn: " << *file;
      EXPECT_LT(side.commonest, 0.9) << "the sidebar is not drawn: " << *file;
    }
  }
  auto errors = w.js("return window.__novraPageErrors ?? null;");
  ASSERT_TRUE(errors) << w.last_error();
  EXPECT_EQ(*errors, json::array()) << errors->dump(2);
}

}  // namespace
