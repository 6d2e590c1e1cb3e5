/*
 * Builds desktop notifications, swapping in the locked or neutral texts when the lock callback
 * says the window is locked. A Notifier keeps one entry per progress key, guarded by a mutex. The
 * first update of a key pops up, and later changes update the same tagged notice quietly. An
 * unchanged body is skipped, and a change within 900 ms of the last shown one is dropped. A
 * finished call forgets the key and withdraws its notice.
 */
#include "desktop/notify.hpp"

#include "model/name_hash.hpp"
#include "model/unicode.hpp"

namespace novra::desktop {

namespace {

// Smallest gap between two shown updates of one key; an update arriving 500 ms after the last
// shown one is dropped.
constexpr auto kProgressMinInterval = std::chrono::milliseconds(900);

}  // namespace

std::pair<std::string, std::string> notification_text(bool locked, std::string_view title,
                                                      std::string_view body,
                                                      const std::optional<std::string>& locked_title,
                                                      const std::optional<std::string>& locked_body) {
  // Unlocked: the texts pass through unchanged and the locked texts are ignored.
  if (!locked) return {std::string(title), std::string(body)};
  return {locked_title && !model::is_blank(*locked_title) ? *locked_title : std::string("NOVRA Raveve"),
          locked_body && !model::is_blank(*locked_body) ? *locked_body : std::string("Есть новое сообщение")};
}

std::string progress_tag(std::string_view key) { return "novra" + model::name_hash_hex(key); }

Notifier::Notifier(platform::Shell& shell, std::function<bool()> locked, Clock clock)
    : shell_(shell), locked_(std::move(locked)), clock_(std::move(clock)) {
  // An empty Clock falls back to the steady clock, so only tests need to pass one.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void Notifier::notify_native(std::string_view title, std::string_view body,
                             const std::optional<std::string>& locked_title,
                             const std::optional<std::string>& locked_body) {
  auto [t, b] = notification_text(locked_ && locked_(), title, body, locked_title, locked_body);
  (void)shell_.notify({std::move(t), std::move(b), "", false});
}

void Notifier::notify_progress(std::string_view key, std::string_view title, std::string_view body,
                               bool finished, const std::optional<std::string>& locked_title,
                               const std::optional<std::string>& locked_body) {
  if (finished) {
    // The notice is withdrawn only for a key that is still tracked, and the call is made after the
    // mutex is released.
    bool had = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = progress_.find(key); it != progress_.end()) {
        progress_.erase(it);
        had = true;
      }
    }
    if (had) shell_.withdraw_notification(progress_tag(key));
    return;
  }
  const auto now = clock_();
  std::uint32_t count = 1;
  {
    std::lock_guard lock(mu_);
    auto it = progress_.find(key);
    if (it != progress_.end()) {
      Entry& e = it->second;
      // A repeated body neither re-sends the notice nor restarts the 900 ms pause.
      if (e.body == body) return;
      if (std::chrono::duration_cast<std::chrono::milliseconds>(now - e.shown) < kProgressMinInterval)
        return;  // dropped, not queued: the next change after the pause shows
      e.body = std::string(body);
      e.shown = now;
      e.count += 1;
      count = e.count;
    } else {
      // First notice of the key: count stays 1, so it is not sent quietly.
      progress_.emplace(std::string(key), Entry{std::string(body), now, 1});
    }
  }
  auto [t, b] = notification_text(locked_ && locked_(), title, body, locked_title, locked_body);
  // Only the first notice of a key pops up; later ones update it quietly.
  (void)shell_.notify({std::move(t), std::move(b), progress_tag(key), count >= 2});
}

}  // namespace novra::desktop
