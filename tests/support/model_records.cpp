#include "support/model_records.hpp"

#include <nlohmann/json.hpp>

#include "model/config.hpp"
#include "model/host_records.hpp"
#include "model/json_reader.hpp"
#include "model/record_engine.hpp"

namespace novra::testing {

namespace {

using model::Style;

template <class R>
Result<std::string> record_roundtrip(std::string_view text, Style style) {
  R r = TRY(model::read_text<R>(text));
  return model::write_text(r, style);
}

template <class R>
Result<std::string> list_roundtrip(std::string_view text, Style style) {
  std::vector<R> v = TRY(model::read_list_text<R>(text));
  return model::write_list_text(v, style);
}

Result<std::string> free_roundtrip(std::string_view text, Style style) {
  nlohmann::json v = TRY(model::parse_json(text));
  return model::write_json(v, style);
}

}  // namespace

const std::vector<RecordKind>& record_kinds() {
  static const std::vector<RecordKind> kinds = {
      {"json", &free_roundtrip},
      {"config", &record_roundtrip<model::Config>},
      {"pill_pos", &record_roundtrip<model::PillPos>},
      {"host_state", &record_roundtrip<model::HostState>},
      {"rendezvous", &record_roundtrip<model::Rendezvous>},
      {"bridge_profile", &record_roundtrip<model::BridgeProfile>},
      {"lock_file", &record_roundtrip<model::LockFile>},
  };
  return kinds;
}

const RecordKind* find_record_kind(std::string_view name) {
  for (const RecordKind& k : record_kinds())
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace novra::testing
