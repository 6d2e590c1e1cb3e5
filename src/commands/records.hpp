// The records that commands read from their arguments, each through the
// model's own strict reader, so an argument is read exactly as the same
// record in a data file.
#pragma once

#include "commands/binding.hpp"
#include "model/config.hpp"

namespace novra::commands {

template <>
struct RecordArg<model::Config> {
  static constexpr std::string_view name = "Config";
  static Result<model::Config> read(const Json& v) { return model::deserialize_config_value(v); }
};

}  // namespace novra::commands
