/*
 * Reads session.json with read_state_file and parses it; no data path, a failed read, a read that
 * yields no text, or text that is not JSON each give nullopt.
 */
#include "office/stored_session.hpp"

#include <nlohmann/json.hpp>

#include "bridge/session_file.hpp"
#include "model/json_reader.hpp"
#include "shell/atomic_write.hpp"

namespace novra::office {

std::optional<nlohmann::json> stored_session_json() {
  auto path = bridge::session_path();
  if (!path) return std::nullopt;
  auto read = read_state_file(*path);
  if (!read || !*read) return std::nullopt;
  auto value = model::parse_json(**read);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace novra::office
