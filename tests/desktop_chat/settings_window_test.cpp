// The settings dialog's check boxes as the real window's engine draws them,
// in both themes: an unticked box («Вход по PIN-коду») is the field's colour
// inside an outline, light in the light theme and dark in the dark one, and
// looks plainly unlike a ticked box («Уведомления об ответах») beside it;
// and so does any other check box of the window (the office's, the
// employees', the discovery's ...), drawn by the same rule wherever it
// stands.
// Pictures under build/test-artifacts/desktop_settings/.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_chat/window_rig.hpp"
#include "support/desktop_env.hpp"
#include "support/temp_home.hpp"

using namespace novra;
using nlohmann::json;
using novra::test::DesktopEnv;
using novra::test::RealWindow;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kArtifacts = fs::path(NOVRA_TEST_BIN_DIR).parent_path() / "test-artifacts" / "desktop_settings";

using Rgb = std::array<double, 3>;

// The pixels of a rectangle of a PNG picture.
std::optional<std::vector<Rgb>> pixels(const fs::path& file, int x0, int y0, int x1, int y1) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  std::vector<Rgb> out;
  for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
      const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      out.push_back({double(p[0]), double(p[1]), double(p[2])});
    }
  return out;
}

double luminance(const Rgb& c) {
  auto ch = [](double v) {
    v /= 255;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * ch(c[0]) + 0.7152 * ch(c[1]) + 0.0722 * ch(c[2]);
}

Rgb mean(const std::vector<Rgb>& px) {
  Rgb m{0, 0, 0};
  for (const Rgb& p : px)
    for (int c = 0; c < 3; ++c) m[c] += p[c] / double(px.size());
  return m;
}

// How a box looks: the brightness of its middle, how far its outline stands
// from that middle, and its mean colour.
struct Look {
  double middle = 0, outline = 0;
  Rgb colour{};
};

}  // namespace

TEST(DesktopSettings, AnUntickedCheckBoxIsTheFieldsColourInAnOutlineUnlikeATickedOneInBothThemes) {
  DesktopEnv env({.display = true});
  ASSERT_TRUE(env.ok()) << env.error();
  test::TempHome home;
  RealWindow w(env, home.path(), kArtifacts);
  ASSERT_EQ(w.start(), "");
  ASSERT_TRUE(w.wait_js("document.querySelector('#vk-account-btn')?.offsetParent")) << w.diagnosis();
  ASSERT_TRUE(w.js("document.querySelector('#vk-account-btn').click(); return true;")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('#settings-lock')?.offsetParent")) << w.diagnosis();
  auto ticks = w.js(
      "return [document.querySelector('#settings-push').checked, "
      "document.querySelector('#settings-lock').checked];");
  ASSERT_TRUE(ticks) << w.last_error();
  ASSERT_EQ(*ticks, json::array({true, false}));
  // A check box outside the settings' own rows, as the other screens have.
  ASSERT_TRUE(w.js("const box = document.createElement('input'); box.type = 'checkbox'; box.id = 'probe-box';\n"
                   "document.querySelector('#settings-lock').closest('.settings-check').after(box); return true;"))
      << w.last_error();

  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    // The boxes' places in the picture's pixels, once the page has drawn the
    // theme.
    auto boxes = w.js("document.documentElement.dataset.theme = " + test::js_string(theme) +
                      ";\ndocument.querySelector('#settings-lock').scrollIntoView({ block: 'center' });\n"
                      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));\n"
                      "const at = (id) => { const r = document.getElementById(id).getBoundingClientRect(), "
                      "s = devicePixelRatio;\n"
                      "  return [r.left * s, r.top * s, r.right * s, r.bottom * s].map(Math.round); };\n"
                      "return { on: at('settings-push'), off: at('settings-lock'), other: at('probe-box') };");
    ASSERT_TRUE(boxes && boxes->is_object()) << w.last_error();
    ASSERT_TRUE(w.snapshot("settings-" + theme)) << w.last_error();
    const fs::path picture = kArtifacts / ("settings-" + theme + ".png");
    auto look = [&](const json& r) -> std::optional<Look> {
      const int x0 = r[0], y0 = r[1], x1 = r[2], y1 = r[3];
      // The middle: the box less a third of it on every side.
      const int dx = (x1 - x0) / 3, dy = (y1 - y0) / 3;
      auto all = pixels(picture, x0, y0, x1, y1);
      auto middle = pixels(picture, x0 + dx, y0 + dy, x1 - dx, y1 - dy);
      if (!all || !middle || all->empty() || middle->empty()) return std::nullopt;
      Look l;
      l.middle = luminance(mean(*middle));
      for (const Rgb& p : *all) l.outline = std::max(l.outline, std::abs(luminance(p) - l.middle));
      l.colour = mean(*all);
      return l;
    };
    auto on = look((*boxes)["on"]);
    auto off = look((*boxes)["off"]);
    auto other = look((*boxes)["other"]);
    ASSERT_TRUE(on && off && other) << "no pixels of the boxes in " << picture << ": " << boxes->dump();
    const double apart =
        std::hypot(on->colour[0] - off->colour[0], on->colour[1] - off->colour[1], on->colour[2] - off->colour[2]);
    const std::string seen = "unticked middle " + std::to_string(off->middle) + ", outline " +
                             std::to_string(off->outline) + ", apart from the ticked box " + std::to_string(apart) +
                             " (" + picture.string() + ")";
    if (theme == "light") EXPECT_GE(off->middle, 0.7) << seen;
    else EXPECT_LE(off->middle, 0.1) << seen;
    EXPECT_GE(off->outline, 0.15) << seen;
    EXPECT_GE(apart, 60) << seen;
    const std::string other_seen = "the other unticked box: middle " + std::to_string(other->middle) + ", outline " +
                                   std::to_string(other->outline) + " (" + picture.string() + ")";
    if (theme == "light") EXPECT_GE(other->middle, 0.7) << other_seen;
    else EXPECT_LE(other->middle, 0.1) << other_seen;
    EXPECT_GE(other->outline, 0.15) << other_seen;
  }
  auto errors = w.js("return window.__novraPageErrors ?? null;");
  ASSERT_TRUE(errors) << w.last_error();
  EXPECT_EQ(*errors, json::array()) << errors->dump(2);
}
