/*
 * Lists every record kind the model fuzz checks cover, by name, each with a function that reads
 * text as that type and writes it back in canonical form in a given style. Single records, lists
 * of records and a free JSON value share the same function signature. find_record_kind looks a
 * kind up by name.
 */
#include "support/model_records.hpp"

#include <nlohmann/json.hpp>

#include "model/agent.hpp"
#include "model/config.hpp"
#include "model/history_records.hpp"
#include "model/message.hpp"
#include "model/host_records.hpp"
#include "model/json_reader.hpp"
#include "model/record_engine.hpp"

namespace novra::testing {

namespace {

using model::Style;

template <class R>
Result<std::string> record_roundtrip(std::string_view text, Style style) {
  // TRY returns the reader's error at once, so text this type refuses never reaches the writer.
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
  // A function-local static, built once on first use; the order of entries is the order the checks
  // run in.
  static const std::vector<RecordKind> kinds = {
      {"json", &free_roundtrip},
      {"config", &record_roundtrip<model::Config>},
      {"pill_pos", &record_roundtrip<model::PillPos>},
      {"host_state", &record_roundtrip<model::HostState>},
      {"rendezvous", &record_roundtrip<model::Rendezvous>},
      {"bridge_profile", &record_roundtrip<model::BridgeProfile>},
      {"lock_file", &record_roundtrip<model::LockFile>},
      {"agent_list", &list_roundtrip<model::Agent>},
      {"agent", &record_roundtrip<model::Agent>},
      {"connector", &record_roundtrip<model::Connector>},
      {"message_list", &list_roundtrip<model::Message>},
      {"message", &record_roundtrip<model::Message>},
      {"attachment", &record_roundtrip<model::Attachment>},
      {"deleted_entry_list", &list_roundtrip<model::DeletedEntry>},
      {"pending_clear", &record_roundtrip<model::PendingClear>},
      {"sync_point", &record_roundtrip<model::SyncPoint>},
  };
  return kinds;
}

// A linear search by exact name; it returns nullptr for an unknown name.
const RecordKind* find_record_kind(std::string_view name) {
  for (const RecordKind& k : record_kinds())
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace novra::testing
