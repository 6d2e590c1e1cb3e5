/*
 * Converts between points in time and RFC 3339 text in UTC. Formatting first splits a time into
 * whole seconds plus nanoseconds (Instant), reads the civil date and the time of day from the
 * seconds, and appends the shortest of three fraction widths. Parsing reads fixed-width fields by
 * position through digits, checks their ranges, and folds the zone offset into the seconds. Only
 * the TimePoint form then rejects instants outside the nanosecond clock's range.
 */
#include "model/time_text.hpp"

#include <cstdio>

namespace novra::model {

namespace ch = std::chrono;

std::string utc_time_text(TimePoint t) { return utc_time_text(instant_of(t)); }

std::string utc_time_text(Instant t) {
  // Flooring rather than truncating keeps the time of day non-negative before 1970. For example,
  // seconds -1 gives day -1 (1969-12-31) with 86399 s left, which is 23:59:59.
  auto day = ch::floor<ch::days>(t.seconds);
  ch::year_month_day ymd{day};
  ch::hh_mm_ss<ch::seconds> hms{t.seconds - day};
  long long nanos = t.nanos;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(hms.hours().count()),
                        static_cast<long long>(hms.minutes().count()),
                        static_cast<long long>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // Uses groups of three digits: 500000000 ns gives .500, 2000 ns gives .000002, and 123456789
  // gives .123456789.
  if (nanos != 0) {
    if (nanos % 1000000 == 0) n = std::snprintf(buf, sizeof buf, ".%03lld", nanos / 1000000);
    else if (nanos % 1000 == 0) n = std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1000);
    else n = std::snprintf(buf, sizeof buf, ".%09lld", nanos);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string utc_time_text_now() {
  return utc_time_text(ch::time_point_cast<ch::nanoseconds>(ch::system_clock::now()));
}

namespace {

// Reads exactly count decimal digits starting at pos, with no sign. out is left untouched on
// failure.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Instant instant_of(TimePoint t) {
  // Flooring keeps nanos in 0 … 999,999,999. Half a second before the epoch becomes seconds -1
  // with nanos 500000000.
  auto secs = ch::floor<ch::seconds>(t);
  return Instant{secs, (t - secs).count()};
}

Instant instant_after(Instant t, ch::seconds by) {
  constexpr ch::sys_seconds kLast = ch::sys_days{ch::year{9999} / ch::December / 31} + ch::hours{23} +
                                    ch::minutes{59} + ch::seconds{59};
  // Compared before adding, so that no sum can run past the count's range.
  if (t.seconds >= kLast || by >= kLast - t.seconds) return Instant{kLast, 0};
  return Instant{t.seconds + by, t.nanos};
}

std::optional<Instant> parse_rfc3339_instant(std::string_view s) {
  int y, mo, d, h, mi, se;
  // digits checks its own bounds, so the first call is safe on short text. The size test, placed
  // before s[4] is read, then covers every index up to 18.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  ch::year_month_day ymd{ch::year{y}, ch::month{static_cast<unsigned>(mo)}, ch::day{static_cast<unsigned>(d)}};
  // ymd.ok() rejects days the month lacks, leap years included. A seconds field of 60 passes and,
  // being added as seconds below, lands on the next minute's :00.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first fraction digit is worth 10^8 ns, so ".5" gives 500000000.
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits beyond nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // For example, +05:30 gives 330, and the subtraction below turns 12:00+05:30 into 06:30 UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  ch::sys_seconds secs = ch::sys_days{ymd} + ch::hours{h} + ch::minutes{mi} + ch::seconds{se} -
                         ch::minutes{offset_minutes};
  return Instant{secs, nanos};
}

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  auto at = parse_rfc3339_instant(s);
  if (!at) return std::nullopt;
  // A year the nanosecond clock cannot hold (before 1678 or after 2261) is
  // out of range, not a wrapped-around time.
  constexpr auto kLimit = ch::duration_cast<ch::seconds>(ch::nanoseconds::max()) - ch::seconds{1};
  if (at->seconds.time_since_epoch() > kLimit || at->seconds.time_since_epoch() < -kLimit) return std::nullopt;
  return TimePoint{at->seconds} + ch::nanoseconds{at->nanos};
}

}  // namespace novra::model
