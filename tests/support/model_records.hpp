// A table of the stored records by name, for the developer tool, the fuzz
// target and table-driven tests: read a whole text as a named record (or a
// list of them) and write it back in either style.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/json_writer.hpp"
#include "result.hpp"

namespace novra::testing {

struct RecordKind {
  std::string_view name;  // "config", "agent_list" …
  // Reads `text` and writes what was read in `style`; or the reader's error.
  Result<std::string> (*roundtrip)(std::string_view text, model::Style style);
};

const std::vector<RecordKind>& record_kinds();
const RecordKind* find_record_kind(std::string_view name);

}  // namespace novra::testing
