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

}  // namespace novra::model
