// A shell without a display: windows are labels with a visible flag, events
// are recorded in emission order, and every facility a test may want to look
// at (clipboard, opened addresses, notifications, exit requests) is kept.
// Used by the tests, the command harness and the command-line modes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/shell.hpp"

namespace novra::platform {

// One emitted event as the headless shell saw it. `window` is the label the
// event was sent to, or empty when it went to every window.
struct RecordedEvent {
  std::uint64_t seq = 0;  // 1, 2, ... in emission order
  std::string name;
  std::string window;
  std::string payload;  // compact JSON text, as emitted
  // The payload parsed (null when it is not JSON).
  nlohmann::json payload_value() const;
};

class HeadlessShell : public Shell {
 public:
  // Starts with the window "main" shown, as the desktop does before its
  // setup step; run-time windows such as "pill" are made by the code under
  // test. One 1920 x 1080 monitor (a 40-pixel panel at the bottom).
  HeadlessShell();

  void emit(std::string_view name, std::string_view payload_json,
            std::string_view window = kEveryWindow) override;
  bool window_exists(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status write_clipboard(std::string_view text) override;
  Status open_external(std::string_view target) override;
  Status reveal_path(std::string_view path) override;
  Status notify(const Notification& notification) override;
  void withdraw_notification(std::string_view tag) override;
  Status register_hotkey(std::string_view accelerator,
                         std::function<void()> on_press) override;
  void unregister_hotkeys() override;
  void request_exit(int code) override;
  void request_restart() override;
  Status create_window(const WindowSpec& plan) override;
  Status destroy_window(std::string_view label) override;
  Result<WindowGeometry> window_geometry(std::string_view label) override;
  Status set_window_position(std::string_view label, double x, double y, bool logical) override;
  Status set_window_size(std::string_view label, double width, double height) override;
  Status center_window(std::string_view label) override;
  Status create_tray(const TraySpec& plan) override;
  void hide_on_close(std::string_view label) override;
  Result<std::vector<MonitorInfo>> monitors() override;

  // ---- window bookkeeping ----
  void open_window(std::string_view label, bool visible);
  void close_window(std::string_view label);
  bool window_visible(std::string_view label);
  // How often show_window brought each label forward.
  int show_count(std::string_view label);

  // ---- events ----
  std::vector<RecordedEvent> events();
  // Called for every event right after it is recorded, under the recording
  // lock, so listeners see events one at a time in emission order. A
  // listener must not emit.
  void set_listener(std::function<void(const RecordedEvent&)> listener);
  // Waits until an event named `name` with a sequence number above
  // `after_seq` has been emitted; gives the first such one, or nothing on
  // time-out.
  std::optional<RecordedEvent> wait_for(std::string_view name,
                                        std::chrono::milliseconds timeout,
                                        std::uint64_t after_seq = 0);

  // The settings a run-time window was made with.
  std::optional<WindowSpec> window_spec(std::string_view label);
  bool hides_on_close(std::string_view label);

  // ---- tray ----
  bool has_tray();
  // Whether the desktop has a tray host that shows the icon (it has one
  // unless a test says otherwise); the icon is shown when a tray was made
  // and there is a host.
  void set_tray_host(bool present);
  bool tray_shown();
  // As the window's close button: a window that hides on close is hidden
  // while the tray is shown, and without it the program is asked to end
  // (request_exit(0)); any other window is closed.
  void press_close(std::string_view label);
  // As a click on a menu item / a left click on the icon (false: no tray).
  bool click_tray_item(std::string_view id);
  bool click_tray();

  // ---- other facilities ----
  std::string clipboard();
  std::vector<std::string> opened();
  std::vector<std::string> revealed();
  std::vector<Notification> notifications();
  std::vector<std::string> hotkeys();
  // Hot keys that "another program" holds: registering one of them fails
  // as a taken key does on a desktop.
  void set_taken_hotkeys(std::vector<std::string> accelerators);
  // Runs the handler of a registered hot key as if it had been pressed.
  bool press_hotkey(std::string_view accelerator);
  std::optional<int> exit_code();
  bool restart_requested();
  // Called (outside the shell's lock) each time a restart is asked for.
  void set_restart_listener(std::function<void()> listener);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, bool, std::less<>> windows_;  // label -> visible
  std::map<std::string, int, std::less<>> shown_;
  std::vector<RecordedEvent> events_;
  std::function<void(const RecordedEvent&)> listener_;
  std::string clipboard_;
  std::vector<std::string> opened_;
  std::vector<std::string> revealed_;
  std::vector<Notification> notifications_;
  std::map<std::string, std::function<void()>, std::less<>> hotkeys_;
  std::vector<std::string> taken_hotkeys_;
  std::optional<int> exit_code_;
  bool restart_ = false;
  std::function<void()> on_restart_;
  std::map<std::string, WindowSpec, std::less<>> specs_;
  std::map<std::string, WindowGeometry, std::less<>> geometry_;
  std::map<std::string, bool, std::less<>> hide_on_close_;
  std::optional<TraySpec> tray_;
  bool tray_host_ = true;
};

}  // namespace novra::platform
