// The hire service client's clock: Unix seconds, replaceable so that tests
// can step over the ten-minute and seven-day windows of the hire memory and
// the grace period of replaced tokens without waiting.
#pragma once

#include <cstdint>

namespace novra::zura {

// The current time in Unix seconds.
std::int64_t now_unix();

// Replaces the clock; nullptr puts the system clock back.
void set_clock(std::int64_t (*now)());

}  // namespace novra::zura
