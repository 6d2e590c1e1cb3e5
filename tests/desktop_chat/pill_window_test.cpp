// The pill's window as the display shows it (the real application under a
// private Xvfb, WebKit's synthetic microphone or none): each mode has the
// window size it asks for, placed 120 px above the bottom of the screen, in
// both directions (the addressee picker's 380 px gives way to the text's
// height, and the outcome line's 72 px); and what the display holds is the
// page's current picture alone, with no trace of the state before (the
// picker's rows under the text, the text under "Отправлено", the recording
// controls under "Нет доступа к микрофону"). A failed send's line is read
// whole: it wraps and the window grows to hold it.
// Pictures of each step are kept under build/test-artifacts/pill_window/.
#include <gtest/gtest.h>

#include <png.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_chat/window_rig.hpp"
#include "support/desktop_env.hpp"
#include "support/fake_bridge.hpp"
#include "support/speech_rig.hpp"
#include "support/temp_home.hpp"
#include "support/test_time.hpp"

using namespace novra;
using nlohmann::json;
using novra::test::DesktopEnv;
using novra::test::js_string;
using novra::test::RealWindow;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kArtifacts = fs::path(NOVRA_TEST_BIN_DIR).parent_path() / "test-artifacts" / "pill_window";
constexpr char kHotKey[] = "ctrl+shift+space";
// Xvfb's screen is 1600 × 1000; the pill stands centred, 120 px above its
// bottom edge.
constexpr int kScreenWidth = 1600, kScreenHeight = 1000, kBottomMargin = 120, kPillWidth = 460;

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const Geometry&) const = default;
};

std::string describe(const Geometry& g) {
  return std::to_string(g.width) + "×" + std::to_string(g.height) + " at " + std::to_string(g.x) + "," +
         std::to_string(g.y);
}

// Where the display server has the pill's window, from xwininfo.
Geometry pill_geometry(RealWindow& w) {
  const std::string info = w.tool("xwininfo", {"-id", w.x_window("NOVRA Pill")});
  auto field = [&](const std::string& name) {
    const auto at = info.find(name);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

// The place of a pill `height` px high that was never dragged.
Geometry placed(int height) {
  return {(kScreenWidth - kPillWidth) / 2, kScreenHeight - height - kBottomMargin, kPillWidth, height};
}

// Waits until the window stands as `want`; empty when it does, else where it is.
std::string window_becomes(RealWindow& w, const Geometry& want) {
  Geometry now;
  if (DesktopEnv::wait_until([&] { return (now = pill_geometry(w)) == want; }, 20s)) return "";
  return "the window is " + describe(now) + ", not " + describe(want);
}

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

std::optional<Picture> read_png(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Picture p;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  p.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return p;
}

// How far what the display holds in the pill's window differs from the
// page's own picture drawn afresh by the engine: where the page draws
// nothing, the display must show nothing; where it draws (nearly) opaque,
// the display must show its colour within a rounding step. A trace of an
// earlier state is such a difference, even the faint one that a nearly
// opaque block leaves (a few steps). The soft edge of the block is left out:
// drawn again over itself it only grows a little more opaque.
struct Difference {
  int pixels = 0, largest = 0;
  std::string where;
};

Difference screen_against_page(RealWindow& w, const std::string& name, std::string& error) {
  auto shown = w.screen(name + "-screen", "pill");
  if (!shown) {
    error = w.last_error();
    return {};
  }
  if (!w.snapshot(name + "-page", "pill")) {
    error = w.last_error();
    return {};
  }
  auto a = read_png(*shown);
  auto b = read_png(kArtifacts / (name + "-page.png"));
  if (!a || !b || a->width != b->width || a->height != b->height) {
    error = "the two pictures of " + name + " do not compare";
    return {};
  }
  auto at = [](const Picture& p, int x, int y) { return &p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4]; };
  // Drawn (nearly) opaque here and all around.
  auto inside = [&](int x, int y) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int nx = x + dx, ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= b->width || ny >= b->height || at(*b, nx, ny)[3] < 200) return false;
      }
    return true;
  };
  Difference d;
  for (int y = 0; y < a->height; ++y)
    for (int x = 0; x < a->width; ++x) {
      const unsigned char *shown_px = at(*a, x, y), *page_px = at(*b, x, y);
      int off = 0;
      if (page_px[3] == 0) off = shown_px[3];
      else if (inside(x, y))
        for (int c = 0; c < 3; ++c) off = std::max(off, std::abs(int(shown_px[c]) - int(page_px[c])));
      if (off <= 3) continue;
      if (!d.pixels) d.where = std::to_string(x) + "," + std::to_string(y);
      ++d.pixels;
      d.largest = std::max(d.largest, off);
    }
  d.where = "first at " + d.where + ", largest " + std::to_string(d.largest) + ": " + shown->string();
  return d;
}

class PillWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new DesktopEnv({.display = true}); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(env_->ok()) << env_->error();
    fs::create_directories(home_.data_dir());
    struct Agent {
      const char *id, *name, *initial, *colour;
    };
    json agents = json::array();
    for (const Agent& a : {Agent{"anna", "Анна", "А", "#6d5ef8"}, Agent{"boris", "Борис", "Б", "#f5f5f5"}}) {
      const fs::path config = home_.path() / ("claude-" + std::string(a.id));
      fs::create_directories(config);
      std::ofstream(config / "scenario.json") << json{
          {"steps",
           {{{"line",
              json{{"type", "result"}, {"is_error", false}, {"session_id", "S1"}, {"result", "Принято."}}.dump()}}}},
          {"exit_code", 0}}.dump();
      agents.push_back({{"id", a.id},
                        {"name", a.name},
                        {"role", ""},
                        {"model", "sonnet"},
                        {"status", "online"},
                        {"avatarInitial", a.initial},
                        {"color", a.colour},
                        {"connector", {{"kind", "local"}, {"configDir", config.string()}}}});
    }
    std::ofstream(home_.data_dir() / "agents.json") << agents.dump();
  }

  // Starts the application and waits for the pill's page to know its agents.
  void start(RealWindow& w) {
    ASSERT_EQ(w.start(), "");
    ASSERT_TRUE(w.wait_trace([](const json& j) { return j["kind"] == "loaded" && j["label"] == "pill"; }))
        << w.diagnosis();
    ASSERT_TRUE(w.wait_js("document.querySelector('#addr-name')?.textContent === 'Анна'", 60s, "pill"))
        << w.diagnosis();
  }

  // The page at rest: nothing moves and the engine has drawn two frames
  // since, with the caret (which blinks) out of the text.
  static void settle(RealWindow& w) {
    ASSERT_TRUE(
        w.wait_js("document.getAnimations().filter((a) => a.playState === 'running').length === 0", 20s, "pill"))
        << w.last_error();
    ASSERT_TRUE(
        w.js("document.activeElement?.blur();"
             "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;",
             "pill"))
        << w.last_error();
  }

  // An outcome line hides the pill after a second or two: the page's long
  // timers set from now on wait, so that the pictures are taken however
  // slow the machine; release_timers starts them afresh.
  static void hold_timers(RealWindow& w) {
    ASSERT_TRUE(w.js(R"(
      const set = window.setTimeout, clear = window.clearTimeout, held = new Map();
      let next = -1;
      window.setTimeout = (fn, ms, ...args) => {
        if (!(ms >= 1000)) return set(fn, ms, ...args);
        held.set(next, [fn, ms, args]);
        return next--;
      };
      window.clearTimeout = (id) => (held.has(id) ? held.delete(id) : clear(id));
      window.__releaseTimers = () => {
        window.setTimeout = set;
        window.clearTimeout = clear;
        for (const [fn, ms, args] of held.values()) set(fn, ms, ...args);
      };
      return true;)",
                     "pill"))
        << w.last_error();
  }
  static void release_timers(RealWindow& w) {
    ASSERT_TRUE(w.js("window.__releaseTimers(); return true;", "pill")) << w.last_error();
  }

  static void end(RealWindow& w) {
    ASSERT_EQ(::kill(w.child().pid(), SIGTERM), 0);
    auto ended = w.child().wait_for(60s);
    ASSERT_TRUE(ended && ended->has_value());
  }

  static DesktopEnv* env_;
  test::TempHome home_;
};
DesktopEnv* PillWindow::env_ = nullptr;

}  // namespace

TEST_F(PillWindow, EachModeHasItsSizeBothWaysAndTheScreenShowsOnlyTheCurrentState) {
  const fs::path res = home_.path() / "res";
  test::SpeechResources speech(res, {.text = "Позвони Анне завтра"});
  RealWindow w(*env_, home_.path(), kArtifacts, {"NOVRA_TEST_MOCK_CAPTURE=1", "NOVRA_RESOURCE_DIR=" + res.string()});
  ASSERT_NO_FATAL_FAILURE(start(w));

  w.key(kHotKey);
  ASSERT_TRUE(w.wait_js("/^0:0[1-9]$/.test(document.querySelector('#timer-text').textContent)", 60s, "pill"))
      << w.diagnosis();
  EXPECT_EQ(window_becomes(w, placed(72)), "");
  w.key(kHotKey);
  ASSERT_TRUE(w.wait_js("document.querySelector('#pill')?.dataset.mode === 'text'", 60s, "pill")) << w.diagnosis();
  // Mode text fits its one line: 14 + the bar + the text + 6 + the footer.
  auto fit = w.js(
      "const h = (s) => document.querySelector(s); return 14 + h('#bar').offsetHeight + "
      "h('#text-body').scrollHeight + 6 + h('#text-foot').offsetHeight;",
      "pill");
  ASSERT_TRUE(fit && fit->is_number()) << w.last_error();
  const int text_height = fit->get<int>();
  ASSERT_GT(text_height, 72);
  ASSERT_LT(text_height, 380);

  // Each step: what the page is made to do, the mode it shows, the window it
  // stands in.
  struct Step {
    const char* name;
    const char* action;  // a page script, or "" for the hot key
    const char* mode;
    int height;
  };
  const Step steps[] = {
      {"text", nullptr, "text", text_height},
      {"picker", "document.querySelector('#addr').click();", "agents", 380},
      {"picked", "document.querySelector('#agent-list .agent-row[data-id=\"boris\"]').click();", "text", text_height},
      {"picker-again", "document.querySelector('#addr').click();", "agents", 380},
      {"back", "document.querySelector('#back-btn').click();", "text", text_height},
      {"sent", "", "done", 72},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.action && *step.action) {
      ASSERT_TRUE(w.js(std::string(step.action) + " return true;", "pill")) << w.last_error();
    } else if (step.action) {
      ASSERT_NO_FATAL_FAILURE(hold_timers(w));
      w.key(kHotKey);
    }
    ASSERT_TRUE(w.wait_js("document.querySelector('#pill')?.dataset.mode === " + js_string(step.mode), 30s, "pill"))
        << w.diagnosis();
    if (std::string(step.name) == "sent") {
      ASSERT_TRUE(w.wait_js("document.querySelector('#result-text').textContent === 'Отправлено: Борис'", 30s, "pill"))
          << w.diagnosis();
    }
    EXPECT_EQ(window_becomes(w, placed(step.height)), "");
    ASSERT_NO_FATAL_FAILURE(settle(w));
    std::string error;
    const Difference d = screen_against_page(w, step.name, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(d.pixels, 0) << "the display shows more than the page draws, " << d.where;
  }
  // The success line goes, and with it the window.
  ASSERT_NO_FATAL_FAILURE(release_timers(w));
  ASSERT_TRUE(w.wait_trace([](const json& j) { return j["kind"] == "call" && j["cmd"] == "pill_hide"; }, 30s))
      << w.diagnosis();
  auto errors = w.js("return window.__novraPageErrors ?? null;", "pill");
  ASSERT_TRUE(errors) << w.last_error();
  EXPECT_EQ(*errors, json::array()) << errors->dump(2);
  end(w);
}

TEST_F(PillWindow, WithoutAMicrophoneTheLineSaysSoWithinASecondAndNothingElseShows) {
  // The speech programs are there, a microphone is not (no sound hardware
  // here, no synthetic one asked for).
  const fs::path res = home_.path() / "res";
  test::SpeechResources speech(res, {.text = "Позвони Анне завтра"});
  RealWindow w(*env_, home_.path(), kArtifacts, {"NOVRA_RESOURCE_DIR=" + res.string()});
  ASSERT_NO_FATAL_FAILURE(start(w));
  // The page notes when its outcome line comes.
  ASSERT_TRUE(
      w.js("const pill = document.querySelector('#pill');"
           "new MutationObserver(() => { if (pill.dataset.mode === 'done' && !window.__doneAt)"
           " window.__doneAt = Date.now(); }).observe(pill, { attributes: true }); return true;",
           "pill"))
      << w.last_error();
  ASSERT_NO_FATAL_FAILURE(hold_timers(w));

  const auto pressed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  w.key(kHotKey);
  ASSERT_TRUE(
      w.wait_js("document.querySelector('#result-text').textContent === 'Нет доступа к микрофону'", 30s, "pill"))
      << w.diagnosis();
  auto at = w.js("return window.__doneAt;", "pill");
  ASSERT_TRUE(at && at->is_number()) << w.last_error();
  EXPECT_LE(at->get<double>() - double(pressed), double(test::scaled(1000ms).count()));
  // On a busy machine the bound above grows up to the 8 s fallback itself:
  // the road that ended the wait for the microphone tells them apart.
  auto road = w.js("return document.querySelector('#pill').dataset.mic ?? null;", "pill");
  ASSERT_TRUE(road) << w.last_error();
  EXPECT_TRUE(*road == "absent" || *road == "refused") << "the wait ended by " << road->dump();
  EXPECT_EQ(window_becomes(w, placed(72)), "");
  ASSERT_NO_FATAL_FAILURE(settle(w));
  std::string error;
  const Difference d = screen_against_page(w, "no-microphone", error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(d.pixels, 0) << "the display shows more than the page draws, " << d.where;
  // Then the pill hides itself.
  ASSERT_NO_FATAL_FAILURE(release_timers(w));
  ASSERT_TRUE(w.wait_trace([](const json& j) { return j["kind"] == "call" && j["cmd"] == "pill_hide"; }, 30s))
      << w.diagnosis();
  end(w);
}

TEST_F(PillWindow, AFailedSendIsReadWholeTheWindowGrowingToTheWrappedLine) {
  // An agent server that turns the message away and says what to do at the
  // end of its answer.
  const std::string advice =
      "Доступ закрыт: этот агент принимает задачи только от сотрудников отдела продаж — попросите администратора "
      "добавить вас в список";
  test::FakeBridge server;
  for (const char* path : {"/stream", "/"})
    server.route("POST", path, {.status = 403, .body = advice, .content_type = "text/plain; charset=utf-8"});
  json agents = json::parse(std::ifstream(home_.data_dir() / "agents.json"));
  agents.push_back({{"id", "vera"},
                    {"name", "Вера"},
                    {"role", ""},
                    {"model", "sonnet"},
                    {"status", "online"},
                    {"avatarInitial", "В"},
                    {"color", "#10b981"},
                    {"connector", {{"kind", "http"}, {"url", server.base_url()}}}});
  std::ofstream(home_.data_dir() / "agents.json") << agents.dump();

  const fs::path res = home_.path() / "res";
  test::SpeechResources speech(res, {.text = "Позвони Анне завтра"});
  RealWindow w(*env_, home_.path(), kArtifacts, {"NOVRA_TEST_MOCK_CAPTURE=1", "NOVRA_RESOURCE_DIR=" + res.string()});
  ASSERT_NO_FATAL_FAILURE(start(w));
  // The next press reads the list again and takes the stored addressee.
  ASSERT_TRUE(w.js("localStorage.setItem('novra.pill.agent', 'vera'); return true;", "pill")) << w.last_error();
  w.key(kHotKey);
  ASSERT_TRUE(w.wait_js("/^0:0[1-9]$/.test(document.querySelector('#timer-text').textContent)", 60s, "pill"))
      << w.diagnosis();
  w.key(kHotKey);
  ASSERT_TRUE(w.wait_js("document.querySelector('#pill')?.dataset.mode === 'text'", 60s, "pill")) << w.diagnosis();
  ASSERT_TRUE(w.wait_js("document.querySelector('#addr-name').textContent === 'Вера'", 10s, "pill")) << w.diagnosis();
  ASSERT_NO_FATAL_FAILURE(hold_timers(w));
  w.key(kHotKey);
  ASSERT_TRUE(
      w.wait_js("document.querySelector('#pill').dataset.mode === 'done' && "
                "document.querySelector('#result-text').textContent.startsWith('Не отправилось: ')",
                60s, "pill"))
      << w.diagnosis();
  auto line = w.js("return document.querySelector('#result-text').textContent;", "pill");
  ASSERT_TRUE(line) << w.last_error();
  EXPECT_EQ(*line, "Не отправилось: Агент ответил ошибкой HTTP 403: " + advice);

  // The line wraps and the window grows to hold it: 14 + the bar, within the
  // pill's heights; there the whole line stands on the block, nothing cut.
  auto fit = w.js("return 14 + document.querySelector('#bar').offsetHeight;", "pill");
  ASSERT_TRUE(fit && fit->is_number()) << w.last_error();
  const int height = fit->get<int>();
  EXPECT_GT(height, 72);
  EXPECT_LE(height, 520);
  EXPECT_EQ(window_becomes(w, placed(height)), "");
  auto whole = w.js(R"(
    const text = document.querySelector('#result-text');
    const t = text.getBoundingClientRect(), block = document.querySelector('#pill').getBoundingClientRect();
    return text.scrollWidth <= text.clientWidth && text.scrollHeight <= text.clientHeight && t.left >= block.left &&
      t.right <= block.right && t.top >= block.top && t.bottom <= block.bottom && block.bottom <= innerHeight;)",
                    "pill");
  ASSERT_TRUE(whole) << w.last_error();
  EXPECT_EQ(*whole, true);
  ASSERT_NO_FATAL_FAILURE(settle(w));
  std::string error;
  const Difference d = screen_against_page(w, "failed-long", error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(d.pixels, 0) << "the display shows more than the page draws, " << d.where;

  // Then the text comes back for another try, in the window of its mode.
  ASSERT_NO_FATAL_FAILURE(release_timers(w));
  ASSERT_TRUE(w.wait_js("document.querySelector('#pill')?.dataset.mode === 'text'", 60s, "pill")) << w.diagnosis();
  auto back = w.js(
      "const h = (s) => document.querySelector(s); return 14 + h('#bar').offsetHeight + "
      "h('#text-body').scrollHeight + 6 + h('#text-foot').offsetHeight;",
      "pill");
  ASSERT_TRUE(back && back->is_number()) << w.last_error();
  EXPECT_EQ(window_becomes(w, placed(back->get<int>())), "");
  auto errors = w.js("return window.__novraPageErrors ?? null;", "pill");
  ASSERT_TRUE(errors) << w.last_error();
  EXPECT_EQ(*errors, json::array()) << errors->dump(2);
  end(w);
}
