// A display-free desktop for the shell's window logic: windows made at run
// time with their settings, geometry that follows the calls, a monitor
// layout chosen by the test, hot keys that another program may hold, and a
// record of every notification shown or withdrawn.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/headless/headless_shell.hpp"

namespace novra::test {

class FakeDesktop : public platform::HeadlessShell {
 public:
  std::vector<platform::MonitorInfo> monitor_list;
  std::set<std::string> taken_hotkeys;  // registration of these fails
  std::map<std::string, platform::WindowSpec> specs;
  std::map<std::string, platform::WindowGeometry> geometry;
  std::vector<std::string> withdrawn;
  std::vector<platform::Notification> shown;
  int center_calls = 0;
  bool fail_create = false;

  // Only "main" exists at first: run-time windows are made by the code
  // under test.
  FakeDesktop() { close_window("pill"); }

  // Windows may be made and destroyed from other threads (the sign-in
  // window closes itself from one); `plan` reads under the same lock.
  std::mutex windows_mu;
  platform::WindowSpec plan(const std::string& label) {
    std::lock_guard lock(windows_mu);
    return specs.at(label);
  }

  Status create_window(const platform::WindowSpec& plan) override {
    {
      std::lock_guard lock(windows_mu);
      if (fail_create) return fail("нет дисплея");
      if (specs.count(plan.label)) return fail("уже есть");
      specs[plan.label] = plan;
      geometry[plan.label] = {0, 0, double(plan.width), double(plan.height), 1.0};
    }
    open_window(plan.label, plan.visible);
    return {};
  }
  Status destroy_window(std::string_view label) override {
    std::function<void()> on_destroyed;
    {
      std::lock_guard lock(windows_mu);
      auto it = specs.find(std::string(label));
      if (it == specs.end()) return {};
      on_destroyed = it->second.on_destroyed;
      specs.erase(it);
    }
    close_window(label);
    if (on_destroyed) on_destroyed();
    return {};
  }
  Result<platform::WindowGeometry> window_geometry(std::string_view label) override {
    auto it = geometry.find(std::string(label));
    if (it == geometry.end()) return fail("нет окна");
    return it->second;
  }
  Status set_window_position(std::string_view label, double x, double y, bool logical) override {
    auto& g = geometry[std::string(label)];
    g.x = logical ? x * g.scale : x;
    g.y = logical ? y * g.scale : y;
    return {};
  }
  Status set_window_size(std::string_view label, double w, double h) override {
    auto& g = geometry[std::string(label)];
    g.width = w * g.scale;
    g.height = h * g.scale;
    return {};
  }
  Status center_window(std::string_view) override {
    ++center_calls;
    return {};
  }
  Result<std::vector<platform::MonitorInfo>> monitors() override { return monitor_list; }
  Status register_hotkey(std::string_view accelerator, std::function<void()> on_press) override {
    if (taken_hotkeys.count(std::string(accelerator))) return fail("сочетание занято");
    return HeadlessShell::register_hotkey(accelerator, std::move(on_press));
  }
  Status notify(const platform::Notification& n) override {
    shown.push_back(n);
    return HeadlessShell::notify(n);
  }
  void withdraw_notification(std::string_view tag) override {
    withdrawn.emplace_back(tag);
    HeadlessShell::withdraw_notification(tag);
  }
};

// A 1920 x 1080 monitor at (ox, oy) with a 40-pixel panel at the bottom.
inline platform::MonitorInfo monitor(double ox, double oy, double scale = 1.0, bool primary = true) {
  platform::MonitorInfo m;
  m.bounds = {ox, oy, 1920 * scale, 1080 * scale};
  m.work_area = {ox, oy, 1920 * scale, (1080 - 40) * scale};
  m.scale = scale;
  m.primary = primary;
  return m;
}

}  // namespace novra::test
