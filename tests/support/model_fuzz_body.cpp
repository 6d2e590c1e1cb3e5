/*
 * Views the fuzz bytes as text and checks them twice. First as a free JSON value: it must
 * round-trip in both writing styles, and it is fed to every command-argument reader. Then as each
 * record kind from record_kinds(): any text a kind accepts must rewrite to a canonical text that
 * reads back to itself. Any broken invariant prints what broke and aborts.
 */
#include "support/model_fuzz_body.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/agent.hpp"
#include "model/arguments.hpp"
#include "model/config.hpp"
#include "model/json_reader.hpp"
#include "model/json_writer.hpp"
#include "model/message.hpp"
#include "support/model_records.hpp"

namespace novra::testing {

namespace {

// Prints the detail with an explicit length because a string_view need not end in a null byte.
[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "model invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Values that compare equal after a round trip: NaN cannot occur (the reader
// has no NaN) and floats are written with round-trip digits.
void check_free_value(std::string_view text) {
  auto v = model::parse_json(text);
  if (!v) {
    // Input that does not read must fail with a message that gives its position.
    if (v.error().find(" at line ") == std::string::npos) broken("error without position", v.error());
    return;
  }
  // In each style the written text must read back to an equal value, and writing that value again
  // must give the same bytes.
  for (model::Style style : {model::Style::compact, model::Style::pretty}) {
    std::string out = model::write_json(*v, style);
    auto back = model::parse_json(out);
    if (!back) broken("written value does not read", back.error());
    if (*back != *v) broken("value changed in a round trip", out);
    if (model::write_json(*back, style) != out) broken("writing is not stable", out);
  }
  // The value readers of command arguments must refuse or accept, never fail
  // in another way.
  (void)model::deserialize_agent_value(*v);
  (void)model::deserialize_config_value(*v);
  (void)model::deserialize_attachments_value(*v);
  (void)model::deserialize_attachment_value(*v);
  (void)model::ssh_target_argument(&*v);
  (void)model::deserialize_consent_texts_value(*v);
  (void)model::deserialize_subagents_value(*v);
}

// Kinds that refuse the input are skipped; for the others the first round trip gives canonical
// text, which a second round trip must reproduce exactly.
void check_records(std::string_view text) {
  for (const RecordKind& kind : record_kinds()) {
    for (model::Style style : {model::Style::compact, model::Style::pretty}) {
      auto first = kind.roundtrip(text, style);
      if (!first) continue;
      auto second = kind.roundtrip(*first, style);
      if (!second) broken("canonical text does not read", second.error());
      if (*second != *first) broken("canonical text is not stable", *first);
    }
  }
}

}  // namespace

void check_model_input(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_free_value(text);
  check_records(text);
}

}  // namespace novra::testing
