#include "turns/turn_config.hpp"

#include <nlohmann/json.hpp>

#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"

namespace novra::turns {

// Reads the two keys leniently; the settings module owns the file (its
// defaults, its repair), this only looks.
TurnConfig turn_config() {
  TurnConfig config;
  auto dir = data_dir();
  if (!dir) return config;
  auto text = read_state_file(*dir / "config.json");
  if (!text || !*text) return config;
  auto value = nlohmann::json::parse(**text, nullptr, false);
  if (!value.is_object()) return config;
  if (auto it = value.find("maxConcurrent"); it != value.end() && it->is_number_unsigned())
    config.maxConcurrent = static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), UINT32_MAX));
  if (auto it = value.find("claudeTimeoutSec"); it != value.end() && it->is_number_unsigned())
    config.claudeTimeoutSec = it->get<std::uint64_t>();
  return config;
}

}  // namespace novra::turns
