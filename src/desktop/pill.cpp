/*
 * Places, shows and moves the pill window, and binds its hot key through the platform shell.
 * Positions are kept in logical pixels when saved or clamped into a monitor's work area. The
 * default spot on the primary monitor is in physical pixels. Hot-key outcomes are recorded under a
 * mutex so the settings dialog can read them from another thread. set_hotkey falls back to the
 * previous key when the new one cannot be registered.
 */
#include "desktop/pill.hpp"

#include <algorithm>
#include <cmath>
#include <limits>


#include "desktop/pill_hotkey.hpp"
#include "model/unicode.hpp"
#include "platform/events.hpp"

namespace novra::desktop {

using platform::MonitorInfo;
using platform::WindowGeometry;

// The window starts hidden at its minimum height; toggle shows it.
platform::WindowSpec pill_window_spec() {
  platform::WindowSpec plan;
  plan.label = std::string(platform::kPillWindow);
  plan.url = "pill.html";
  plan.title = "NOVRA Pill";
  plan.width = static_cast<int>(kPillWidth);
  plan.height = static_cast<int>(kPillMinHeight);
  plan.resizable = false;
  plan.decorations = false;
  plan.transparent = true;
  plan.always_on_top = true;
  plan.all_workspaces = true;
  plan.skip_taskbar = true;
  plan.visible = false;
  return plan;
}

namespace {

// Half-open rectangle: a point on the right or bottom edge belongs to the next monitor, not this
// one.
bool contains(const platform::PixelRect& r, double x, double y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

// Rounds halves away from zero and saturates into a signed 32-bit integer;
// a value that is not a number gives 0.
int to_i32(double v) {
  // NaN gives 0, and halves round away from zero (2.5 becomes 3, -2.5 becomes -3).
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

std::pair<double, double> clamp_pill_position(const std::vector<MonitorInfo>& monitors,
                                              const std::optional<WindowGeometry>& window,
                                              double x, double y) {
  const MonitorInfo* m = nullptr;
  // The point is logical; monitors are physical, each with its own scale.
  for (const MonitorInfo& mon : monitors)
    if (contains(mon.bounds, x * mon.scale, y * mon.scale)) {
      m = &mon;
      break;
    }
  // The window geometry is compared unscaled: its top-left corner or its centre picks the monitor.
  if (!m && window) {
    const double cx = window->x + window->width / 2, cy = window->y + window->height / 2;
    for (const MonitorInfo& mon : monitors)
      if (contains(mon.bounds, window->x, window->y) || contains(mon.bounds, cx, cy)) {
        m = &mon;
        break;
      }
  }
  if (!m)
    for (const MonitorInfo& mon : monitors)
      if (mon.primary) {
        m = &mon;
        break;
      }
  // Without any monitor the point comes back unchanged.
  if (!m) return {x, y};
  const double s = m->scale > 0 ? m->scale : 1.0;
  const double ax = m->work_area.x / s, ay = m->work_area.y / s;
  const double aw = m->work_area.width / s, ah = m->work_area.height / s;
  double w = kPillWidth, h = kPillMinHeight;
  if (window && window->width > 0 && window->height > 0) {
    w = window->width / s;
    h = window->height / s;
  }
  // The max keeps a pill larger than the area at the left or top edge. Example at scale 1, work
  // area x 0, width 1920, pill width 460: right is 1460, so x 1700 becomes 1460.
  const double right = std::max(ax + aw - w, ax);
  const double bottom = std::max(ay + ah - h, ay);
  return {std::min(std::max(x, ax), right), std::min(std::max(y, ay), bottom)};
}

std::pair<int, int> default_pill_position(const MonitorInfo& primary,
                                          const std::optional<WindowGeometry>& window) {
  const double s = primary.scale > 0 ? primary.scale : 1.0;
  // A known window size is already physical; otherwise the constants are scaled.
  double w = kPillWidth * s, h = kPillMinHeight * s;
  if (window && window->width > 0 && window->height > 0) {
    w = window->width;
    h = window->height;
  }
  // A 1920×1080 monitor at scale 1 with the default size gives x (1920-460)/2 = 730 and y
  // 1080-72-120 = 888.
  const double x = std::max(0.0, (primary.bounds.width - w) * 0.5);
  const double y = std::max(0.0, primary.bounds.height - h - kPillBottomMargin * s);
  return {to_i32(x), to_i32(y)};
}

Pill::Pill(platform::Shell& shell, PillEnv env) : shell_(shell), env_(std::move(env)) {}

void Pill::log(std::string_view message) const {
  if (env_.log) env_.log("pill", message);
}

Status Pill::create_window() {
  if (shell_.window_exists(platform::kPillWindow)) return {};
  if (auto st = shell_.create_window(pill_window_spec()); !st)
    return fail("Не удалось создать окно пилюли: " + st.error());
  place();
  return {};
}

void Pill::place() {
  const auto label = platform::kPillWindow;
  std::optional<WindowGeometry> geo;
  // A geometry that cannot be read leaves the default pill size for clamping.
  if (auto g = shell_.window_geometry(label)) geo = *g;
  auto mons = shell_.monitors();
  const std::vector<MonitorInfo> monitors = mons ? *mons : std::vector<MonitorInfo>{};
  if (env_.saved_position) {
    // The saved point is logical, hence the clamp and the true flag; the default below is physical
    // and goes with false.
    if (auto pos = env_.saved_position()) {
      auto [x, y] = clamp_pill_position(monitors, geo, pos->first, pos->second);
      (void)shell_.set_window_position(label, x, y, true);
      return;
    }
  }
  const MonitorInfo* primary = nullptr;
  for (const MonitorInfo& m : monitors)
    if (m.primary) primary = &m;
  if (!primary) {
    (void)shell_.center_window(label);
    return;
  }
  auto [x, y] = default_pill_position(*primary, geo);
  (void)shell_.set_window_position(label, x, y, false);
}

void Pill::toggle() {
  // While the lock callback reports locked, the hot key does nothing.
  if (env_.locked && env_.locked()) return;
  if (!shell_.window_exists(platform::kPillWindow)) {
    if (!create_window()) return;
    // A create that reports success is still checked before placing and showing.
    if (!shell_.window_exists(platform::kPillWindow)) return;
  }
  place();
  (void)shell_.show_window(platform::kPillWindow);
  platform::emit_event(shell_, platform::kPillToggle, "null");
}

void Pill::store_status(const std::string& hotkey, bool registered, const std::string& error) {
  std::lock_guard lock(mu_);
  status_ = {hotkey, registered, error};
}

HotkeyStatus Pill::hotkey_status() const {
  std::lock_guard lock(mu_);
  return status_;
}

Status Pill::register_hotkey(const std::string& hotkey) {
  // A malformed accelerator is refused before the shell sees it; every branch records its outcome
  // for hotkey_status.
  if (auto parsed = parse_accelerator(hotkey); !parsed) {
    std::string e = "Некорректная горячая клавиша '" + hotkey + "': " + parsed.error();
    store_status(hotkey, false, e);
    return fail(e);
  }
  // The callback captures this, so the Pill must outlive its registration.
  if (auto st = shell_.register_hotkey(hotkey, [this] { toggle(); }); !st) {
    std::string e = "Не удалось зарегистрировать '" + hotkey +
                    "' (возможно, занята другим приложением): " + st.error();
    store_status(hotkey, false, e);
    return fail(e);
  }
  store_status(hotkey, true, "");
  return {};
}

void Pill::register_hotkey_with_fallbacks(const std::string& configured) {
  // A fallback equal to the configured key is skipped, since that key has just failed.
  if (register_hotkey(configured)) return;
  for (const char* f : kPillFallbackHotkeys) {
    if (configured == f) continue;
    if (register_hotkey(f)) {
      log("основной хоткей '" + configured + "' занят — активирован запасной '" + f + "'");
      return;
    }
  }
  log("не удалось зарегистрировать ни основной '" + configured + "', ни запасные хоткеи");
}

Status Pill::resize(double height) {
  const auto label = platform::kPillWindow;
  if (!shell_.window_exists(label)) return {};
  // Height is clamped to 72..520 and width stays fixed; place then keeps the taller window inside
  // the work area.
  const double h = std::min(std::max(height, kPillMinHeight), kPillMaxHeight);
  if (auto st = shell_.set_window_size(label, kPillWidth, h); !st)
    return fail("Не удалось изменить размер пилюли: " + st.error());
  place();
  return {};
}

Status Pill::move_by(double dx, double dy) {
  const auto label = platform::kPillWindow;
  if (!shell_.window_exists(label)) return {};
  auto geo = shell_.window_geometry(label);
  if (!geo) return fail("Не удалось прочитать позицию окна: " + geo.error());
  // The physical geometry is turned into logical pixels before the delta is added and the point
  // clamped.
  const double s = geo->scale > 0 ? geo->scale : 1.0;
  auto mons = shell_.monitors();
  auto [x, y] = clamp_pill_position(mons ? *mons : std::vector<MonitorInfo>{}, *geo,
                                    geo->x / s + dx, geo->y / s + dy);
  if (auto st = shell_.set_window_position(label, x, y, true); !st)
    return fail("Не удалось сдвинуть окно: " + st.error());
  // The clamped point is saved, not the requested one; a failed save does not fail the move.
  if (env_.save_position) (void)env_.save_position(x, y);
  return {};
}

Status Pill::hide() {
  const auto label = platform::kPillWindow;
  if (!shell_.window_exists(label)) return {};
  if (auto st = shell_.hide_window(label); !st)
    return fail("Не удалось спрятать пилюлю: " + st.error());
  return {};
}

Status Pill::set_hotkey(std::string_view hotkey) {
  const std::string h(model::trim_unicode(hotkey));
  if (h.empty()) return fail("Пустая горячая клавиша");

  std::optional<std::string> prev;
  if (HotkeyStatus cur = hotkey_status(); cur.registered && !cur.hotkey.empty()) prev = cur.hotkey;
  // Every hot key is dropped first; on failure only a previously registered key is restored, and
  // the new key's error is still returned.
  shell_.unregister_hotkeys();
  if (auto st = register_hotkey(h); !st) {
    if (prev) {
      (void)register_hotkey(*prev);
      log("'" + h + "' не встал (" + st.error() + "), возвращён прежний хоткей '" + *prev + "'");
    }
    return st;
  }
  // A failed save returns an error, yet the new key stays registered.
  if (env_.save_hotkey) TRY_STATUS(env_.save_hotkey(h));
  log("горячая клавиша пилюли: " + h);
  return {};
}

}  // namespace novra::desktop
