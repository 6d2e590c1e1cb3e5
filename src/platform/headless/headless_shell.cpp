/*
 * Stands in for the desktop shell in memory. Windows are labels mapped to a visible flag, and
 * run-time windows also keep their spec and a geometry record. Every action is kept so that tests
 * can inspect it afterwards: events, clipboard text, opened targets, notifications, hot keys, exit
 * and restart requests. One mutex guards all of this state. The condition variable wakes wait_for
 * whenever an event is recorded, a window is shown or an exit is requested. Callbacks supplied by
 * the caller (tray, hot keys, restart, on_destroyed) are copied under the lock and run after it is
 * released, so they may call back into the shell.
 */
#include "model/json_reader.hpp"
#include "platform/headless/headless_shell.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace novra::platform {

HeadlessShell::HeadlessShell() { windows_.emplace(std::string(kMainWindow), true); }

// A payload that the reader reports as discarded (text that is not JSON) comes back as a null json
// value.
nlohmann::json RecordedEvent::payload_value() const {
  auto value = model::parse_json_or_discarded(payload);
  return value.is_discarded() ? nlohmann::json() : value;
}

void HeadlessShell::emit(std::string_view name, std::string_view payload_json,
                         std::string_view window) {
  std::lock_guard lock(mutex_);
  // An event for a window that is gone is dropped, as a real window shell
  // would; events for every window are kept even when none is open.
  if (window != kEveryWindow && !windows_.contains(window)) return;
  RecordedEvent event;
  // seq equals the event's index plus one, so wait_for can map an after_seq directly to a starting
  // index.
  event.seq = events_.size() + 1;
  event.name = std::string(name);
  event.window = std::string(window);
  event.payload = std::string(payload_json);
  events_.push_back(std::move(event));
  // The listener runs while mutex_ is held, and that mutex is not recursive. A listener that calls
  // any locking shell method would therefore deadlock.
  if (listener_) listener_(events_.back());
  changed_.notify_all();
}

bool HeadlessShell::window_exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Status HeadlessShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // A missing label returns success and leaves shown_ unchanged, so show_count counts only shows
  // of windows that existed.
  if (it == windows_.end()) return {};
  it->second = true;
  auto [count, inserted] = shown_.try_emplace(std::string(label), 0);
  ++count->second;
  changed_.notify_all();
  return {};
}

Status HeadlessShell::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second = false;
  return {};
}

Status HeadlessShell::write_clipboard(std::string_view text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::string(text);
  return {};
}

Status HeadlessShell::open_external(std::string_view target) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(target);
  return {};
}

Status HeadlessShell::reveal_path(std::string_view path) {
  std::lock_guard lock(mutex_);
  revealed_.emplace_back(path);
  return {};
}

Status HeadlessShell::notify(const Notification& notification) {
  std::lock_guard lock(mutex_);
  notifications_.push_back(notification);
  return {};
}

void HeadlessShell::withdraw_notification(std::string_view tag) {
  std::lock_guard lock(mutex_);
  // An empty tag matches nothing, so withdrawing with an empty tag removes no notification.
  std::erase_if(notifications_, [&](const Notification& n) { return !tag.empty() && n.tag == tag; });
}

Status HeadlessShell::register_hotkey(std::string_view accelerator,
                                      std::function<void()> on_press) {
  std::lock_guard lock(mutex_);
  if (accelerator.empty()) return fail("Пустая горячая клавиша");
  // An accelerator listed by set_taken_hotkeys fails before the map is touched. The comparison is
  // exact text, so "Ctrl+A" and "ctrl+a" count as different keys.
  for (const auto& taken : taken_hotkeys_)
    if (taken == accelerator) return fail("сочетание уже занято");
  // Registering the same accelerator again overwrites the earlier handler instead of failing.
  hotkeys_.insert_or_assign(std::string(accelerator), std::move(on_press));
  return {};
}

void HeadlessShell::unregister_hotkeys() {
  std::lock_guard lock(mutex_);
  hotkeys_.clear();
}

void HeadlessShell::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // The first requested code is kept, and later calls only wake waiters.
  if (!exit_code_) exit_code_ = code;
  changed_.notify_all();
}

void HeadlessShell::request_restart() {
  std::function<void()> told;
  {
    std::lock_guard lock(mutex_);
    restart_ = true;
    // A restart also counts as an exit with code 0 unless an exit code was already set, so
    // harnesses that wait on exit_code see it.
    if (!exit_code_) exit_code_ = 0;
    changed_.notify_all();
    told = on_restart_;
  }
  // The listener is copied under the lock and run after the lock is released, so it may query the
  // shell.
  if (told) told();
}

void HeadlessShell::set_restart_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  on_restart_ = std::move(listener);
}

void HeadlessShell::open_window(std::string_view label, bool visible) {
  std::lock_guard lock(mutex_);
  windows_.insert_or_assign(std::string(label), visible);
}

void HeadlessShell::close_window(std::string_view label) {
  std::function<void()> on_destroyed;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    windows_.erase(it);
    if (auto plan = specs_.find(label); plan != specs_.end()) {
      // The handler is moved out before the spec is erased, so it runs at most once, even if close
      // is called again.
      on_destroyed = std::move(plan->second.on_destroyed);
      specs_.erase(plan);
    }
    if (auto g = geometry_.find(label); g != geometry_.end()) geometry_.erase(g);
  }
  // Outside the lock: the handler may use the shell.
  if (on_destroyed) on_destroyed();
}

Status HeadlessShell::create_window(const WindowSpec& plan) {
  std::lock_guard lock(mutex_);
  if (windows_.contains(plan.label)) return fail("Окно " + plan.label + " уже есть");
  windows_.insert_or_assign(plan.label, plan.visible);
  specs_.insert_or_assign(plan.label, plan);
  // The geometry starts at the logical size, which equals the physical size because the scale is
  // fixed at 1.0 here.
  geometry_.insert_or_assign(plan.label, WindowGeometry{0, 0, double(plan.width), double(plan.height), 1.0});
  return {};
}

Status HeadlessShell::destroy_window(std::string_view label) {
  // Always reports success, because close_window ignores missing labels.
  close_window(label);
  return {};
}

Result<WindowGeometry> HeadlessShell::window_geometry(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return fail("Окна " + std::string(label) + " нет");
  // Windows made by open_window or the constructor have no geometry record until this call inserts
  // an 800 x 600 one. The other geometry setters fail for them until then.
  auto [it, inserted] = geometry_.try_emplace(std::string(label), WindowGeometry{0, 0, 800, 600, 1.0});
  return it->second;
}

Status HeadlessShell::set_window_position(std::string_view label, double x, double y, bool logical) {
  std::lock_guard lock(mutex_);
  auto it = geometry_.find(label);
  if (it == geometry_.end() || !windows_.contains(label)) return fail("Окна " + std::string(label) + " нет");
  // Logical coordinates are multiplied by the scale; with the scale at 1.0, x = 100 stays 100
  // whether or not logical is set.
  it->second.x = logical ? x * it->second.scale : x;
  it->second.y = logical ? y * it->second.scale : y;
  return {};
}

Status HeadlessShell::set_window_size(std::string_view label, double width, double height) {
  std::lock_guard lock(mutex_);
  auto it = geometry_.find(label);
  if (it == geometry_.end() || !windows_.contains(label)) return fail("Окна " + std::string(label) + " нет");
  // The width and height arguments are always logical, unlike set_window_position, which has a
  // flag.
  it->second.width = width * it->second.scale;
  it->second.height = height * it->second.scale;
  return {};
}

Status HeadlessShell::center_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = geometry_.find(label);
  if (it == geometry_.end() || !windows_.contains(label)) return fail("Окна " + std::string(label) + " нет");
  // Centres the window within the fixed 1920 x 1040 work area that monitors() reports. An 800 x
  // 600 window lands at x = 560, y = 220.
  it->second.x = (1920 - it->second.width) / 2;
  it->second.y = (1040 - it->second.height) / 2;
  return {};
}

Status HeadlessShell::create_tray(const TraySpec& plan) {
  std::lock_guard lock(mutex_);
  tray_ = plan;
  return {};
}

void HeadlessShell::hide_on_close(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The label is recorded even if no such window exists yet, so it can be set before the window is
  // opened.
  hide_on_close_.insert_or_assign(std::string(label), true);
}

Result<std::vector<MonitorInfo>> HeadlessShell::monitors() {
  // No state is read, so no lock is taken.
  MonitorInfo m;
  m.bounds = {0, 0, 1920, 1080};
  m.work_area = {0, 0, 1920, 1040};
  m.scale = 1.0;
  m.primary = true;
  return std::vector<MonitorInfo>{m};
}

std::optional<WindowSpec> HeadlessShell::window_spec(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = specs_.find(label);
  if (it == specs_.end()) return std::nullopt;
  return it->second;
}

bool HeadlessShell::hides_on_close(std::string_view label) {
  std::lock_guard lock(mutex_);
  return hide_on_close_.contains(label);
}

bool HeadlessShell::has_tray() {
  std::lock_guard lock(mutex_);
  return tray_.has_value();
}

void HeadlessShell::set_tray_host(bool present) {
  std::lock_guard lock(mutex_);
  tray_host_ = present;
}

bool HeadlessShell::tray_shown() {
  std::lock_guard lock(mutex_);
  return tray_.has_value() && tray_host_;
}

void HeadlessShell::press_close(std::string_view label) {
  // hides_on_close and tray_shown each take the lock separately, so this sequence of checks is not
  // atomic with respect to other threads.
  if (!hides_on_close(label)) return close_window(label);
  (void)hide_window(label);
  // Without a visible tray the hidden window could not be brought back, so the program is asked to
  // exit, matching the rule in Shell::hide_on_close.
  if (!tray_shown()) request_exit(0);
}

bool HeadlessShell::click_tray_item(std::string_view id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return false;
    handler = tray_->on_menu;
  }
  // The handler runs on the calling thread, not a GUI thread. A true result means a tray exists,
  // even when it has no handler.
  if (handler) handler(id);
  return true;
}

bool HeadlessShell::click_tray() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return false;
    handler = tray_->on_activate;
  }
  if (handler) handler();
  return true;
}

bool HeadlessShell::window_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second;
}

int HeadlessShell::show_count(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = shown_.find(label);
  return it == shown_.end() ? 0 : it->second;
}

std::vector<RecordedEvent> HeadlessShell::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

void HeadlessShell::set_listener(std::function<void(const RecordedEvent&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::optional<RecordedEvent> HeadlessShell::wait_for(std::string_view name,
                                                     std::chrono::milliseconds timeout,
                                                     std::uint64_t after_seq) {
  std::unique_lock lock(mutex_);
  std::optional<RecordedEvent> found;
  auto look = [&] {
    // Starting at index after_seq skips every event with seq <= after_seq. For example, after_seq
    // 3 begins with the event whose seq is 4.
    for (std::size_t i = after_seq; i < events_.size(); ++i) {
      if (events_[i].name == name) {
        found = events_[i];
        return true;
      }
    }
    return false;
  };
  // The predicate is checked before the first wait, so an event that is already recorded returns
  // at once. Any notify_all (show, exit) only re-runs the scan.
  changed_.wait_for(lock, timeout, look);
  return found;
}

std::string HeadlessShell::clipboard() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

std::vector<std::string> HeadlessShell::opened() {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::string> HeadlessShell::revealed() {
  std::lock_guard lock(mutex_);
  return revealed_;
}

std::vector<Notification> HeadlessShell::notifications() {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::string> HeadlessShell::hotkeys() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  // The keys come out in map order, that is, sorted by accelerator text rather than by
  // registration order.
  for (const auto& [key, handler] : hotkeys_) keys.push_back(key);
  return keys;
}

void HeadlessShell::set_taken_hotkeys(std::vector<std::string> accelerators) {
  std::lock_guard lock(mutex_);
  taken_hotkeys_ = std::move(accelerators);
}

bool HeadlessShell::press_hotkey(std::string_view accelerator) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = hotkeys_.find(accelerator);
    if (it == hotkeys_.end()) return false;
    // The handler is copied so that it can run after the lock is released and may register or
    // unregister hot keys itself.
    handler = it->second;
  }
  if (handler) handler();
  return true;
}

std::optional<int> HeadlessShell::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool HeadlessShell::restart_requested() {
  std::lock_guard lock(mutex_);
  return restart_;
}

}  // namespace novra::platform
