/*
 * Gives the two argument records their field tables and typed readers over the shared record
 * engine. Nothing here writes them back. ssh_target_argument adds the rule for an absent or null
 * target.
 */
#include "model/arguments.hpp"

#include "model/record_engine.hpp"

namespace novra::model {

// Only host is required; a missing port, user or keyPath leaves that optional empty.
const RecordSpec<SshTarget>& spec_of(const SshTarget*) {
  static const Field<SshTarget> fields[] = {
      field<&SshTarget::host>("host", Read::required),
      field<&SshTarget::port>("port", Read::defaulted),
      field<&SshTarget::user>("user", Read::defaulted),
      field<&SshTarget::keyPath>("keyPath", Read::defaulted),
  };
  static const RecordSpec<SshTarget> plan("SshTarget", fields);
  return plan;
}

// All three texts are required, so a consent missing any one of them fails to read.
const RecordSpec<ConsentCheckboxTexts>& spec_of(const ConsentCheckboxTexts*) {
  static const Field<ConsentCheckboxTexts> fields[] = {
      field<&ConsentCheckboxTexts::terms>("terms", Read::required),
      field<&ConsentCheckboxTexts::pdn>("pdn", Read::required),
      field<&ConsentCheckboxTexts::marketing>("marketing", Read::required),
  };
  static const RecordSpec<ConsentCheckboxTexts> plan("ConsentCheckboxTexts", fields);
  return plan;
}

Result<SshTarget> deserialize_ssh_target_value(const nlohmann::json& v) {
  return read_value<SshTarget>(v);
}
Result<SshTarget> deserialize_ssh_target_value_seq(const nlohmann::json& v) {
  return read_value_seq<SshTarget>(v);
}
Result<std::optional<SshTarget>> ssh_target_argument(const nlohmann::json* v) {
  // A missing argument (nullptr) and an explicit JSON null both mean "this computer": a successful
  // empty optional, not an error.
  if (!v || v->is_null()) return std::optional<SshTarget>{};
  // A failed read, such as the invalid-type error for a string or number, becomes this call's
  // failure.
  return std::optional<SshTarget>(TRY(read_value<SshTarget>(*v)));
}

Result<ConsentCheckboxTexts> deserialize_consent_texts_value(const nlohmann::json& v) {
  return read_value<ConsentCheckboxTexts>(v);
}
Result<ConsentCheckboxTexts> deserialize_consent_texts_value_seq(const nlohmann::json& v) {
  return read_value_seq<ConsentCheckboxTexts>(v);
}

}  // namespace novra::model
