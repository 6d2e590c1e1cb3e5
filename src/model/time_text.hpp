// Points in time as the application writes them (RFC 3339, UTC with
// "+00:00") and as it reads them back from files and peers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace novra::model {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2025-03-01T09:30:15+00:00", with ".123", ".123456" or ".123456789" when
// the sub-second part is not zero (the fewest of these that hold it).
std::string utc_time_text(TimePoint t);
std::string utc_time_text_now();

// An RFC 3339 date-time: "YYYY-MM-DD", "T" (or "t" or a blank), "hh:mm:ss",
// an optional fraction of any length, then "Z"/"z" or "+hh:mm"/"-hh:mm".
// Nothing may follow. nullopt for anything else, for out-of-range
// fields (month 13, 31 February, hour 24 …) and for instants a TimePoint
// cannot hold (before 1678 or after 2261). A leap second (:60) reads as
// the following second.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// Any instant the text form can name (years 0000 to 9999 with any offset):
// whole seconds and the nanoseconds within the second. Stored times such as
// a token's expiry may lie past 2261, where TimePoint's count ends, so they
// are compared as Instants; ordering is by time.
struct Instant {
  std::chrono::sys_seconds seconds{};
  std::chrono::nanoseconds::rep nanos = 0;  // 0 … 999,999,999
  friend auto operator<=>(const Instant&, const Instant&) = default;
};
Instant instant_of(TimePoint t);

// The same text form as parse_rfc3339, read into an Instant: every
// well-formed time reads.
std::optional<Instant> parse_rfc3339_instant(std::string_view text);

// `t` plus `by` seconds, held at the last second the text
// form can name (9999-12-31T23:59:59, UTC) rather than running past it.
Instant instant_after(Instant t, std::chrono::seconds by);

// As utc_time_text, for an Instant inside the text form's range.
std::string utc_time_text(Instant t);

}  // namespace novra::model
