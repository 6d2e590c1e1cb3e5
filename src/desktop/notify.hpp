// Desktop notifications of the front end: one-off notices (`notify_native`)
// and a notice that follows one agent's work (`notify_progress`), updated in
// place and withdrawn when the work ends. The texts travel to the desktop's
// notification server as data (D-Bus arguments), never through a shell or a
// script. While the PIN lock is engaged no agent name or message text is
// shown: neutral texts take their place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/shell.hpp"

namespace novra::desktop {

// The title and body to show: as given, or while locked the locked texts
// (when something remains of them after trimming) or the neutral defaults.
std::pair<std::string, std::string> notification_text(bool locked, std::string_view title,
                                                      std::string_view body,
                                                      const std::optional<std::string>& locked_title,
                                                      const std::optional<std::string>& locked_body);

// "novra" + 16 lower-case hex digits of the key's FNV-1a hash (with the
// application's own starting value).
std::string progress_tag(std::string_view key);

class Notifier {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Notifier(platform::Shell& shell, std::function<bool()> locked, Clock clock = {});

  // Never fails: a desktop without a notification server just shows nothing.
  void notify_native(std::string_view title, std::string_view body,
                     const std::optional<std::string>& locked_title,
                     const std::optional<std::string>& locked_body);

  void notify_progress(std::string_view key, std::string_view title, std::string_view body,
                       bool finished, const std::optional<std::string>& locked_title,
                       const std::optional<std::string>& locked_body);

 private:
  struct Entry {
    std::string body;
    std::chrono::steady_clock::time_point shown;
    std::uint32_t count = 1;
  };
  platform::Shell& shell_;
  std::function<bool()> locked_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> progress_;
};

}  // namespace novra::desktop
