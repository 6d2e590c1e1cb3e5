// The settings of config.json that turns read, afresh on every call so that
// a changed setting applies to the next turn without a restart.
#pragma once

#include <cstdint>

namespace novra::turns {

struct TurnConfig {
  std::uint32_t maxConcurrent = 2;       // one-shot local/ssh runs at once (0 counts as 1)
  std::uint64_t claudeTimeoutSec = 600;  // time limit of one one-shot run
};

// Never fails: a missing or unreadable config.json, or a key of another
// type, gives the default of that key.
TurnConfig turn_config();

}  // namespace novra::turns
