// Small records that arrive inside command arguments and are only read:
// the SSH machine of discover_agents and the consent texts of
// bridge_consent_accept. (The pill position lives with Config.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::model {

template <class R>
class RecordSpec;

struct SshTarget {
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> keyPath;
  bool operator==(const SshTarget&) const = default;
};

struct ConsentCheckboxTexts {
  std::string terms;
  std::string pdn;
  std::string marketing;
  bool operator==(const ConsentCheckboxTexts&) const = default;
};

const RecordSpec<SshTarget>& spec_of(const SshTarget*);
const RecordSpec<ConsentCheckboxTexts>& spec_of(const ConsentCheckboxTexts*);

Result<SshTarget> deserialize_ssh_target_value(const nlohmann::json& v);
Result<SshTarget> deserialize_ssh_target_value_seq(const nlohmann::json& v);
// The `target` argument: absent (nullptr) or null means "this computer"
// (nothing); an object or array is read; anything else is
// "invalid type: …, expected struct SshTarget".
Result<std::optional<SshTarget>> ssh_target_argument(const nlohmann::json* v);

Result<ConsentCheckboxTexts> deserialize_consent_texts_value(const nlohmann::json& v);
Result<ConsentCheckboxTexts> deserialize_consent_texts_value_seq(const nlohmann::json& v);

}  // namespace novra::model
