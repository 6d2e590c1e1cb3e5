// Text as programs and scripts print it: line splitting and number parsing
// as the agents' remote scripts and host mode's tools need them, and the
// local-time format of activity times. Trimming, cutting and UTF-8 checks
// are the one text rule of model/unicode.hpp.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace novra::model {

// Lines split at line feeds, a carriage return before each removed. A final
// line feed does not start an extra empty line.
std::vector<std::string_view> split_lines(std::string_view s);

// The last `count` lines of a text (split as split_lines does): the tail of
// a log.
std::vector<std::string> last_lines(std::string_view text, std::size_t count);

// The first line (up to the first line feed, a carriage return before it
// removed).
std::string_view first_line(std::string_view s);

// Decimal numbers as the scripts print them: an optional single sign ("+"
// only for unsigned), digits only, within range.
std::optional<uint32_t> parse_u32(std::string_view s);
std::optional<int64_t> parse_i64(std::string_view s);

// A time as local time in the form 2026-12-11T21:43:05+0300; nullopt when it
// is not a valid calendar time.
std::optional<std::string> local_time_text(int64_t unix_seconds);

}  // namespace novra::model
