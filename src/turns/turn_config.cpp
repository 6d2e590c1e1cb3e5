/*
 * Reads the config afresh and copies its two turn settings.
 */
#include "turns/turn_config.hpp"

#include "shell/config.hpp"

namespace novra::turns {

TurnConfig turn_config() {
  model::Config config = get_config();
  return TurnConfig{config.maxConcurrent, config.claudeTimeoutSec};
}

}  // namespace novra::turns
