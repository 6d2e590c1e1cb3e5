/*
 * Describes five phone-access record types to the generic record engine through field tables, and
 * wraps its text readers and writers per type. The stored records (users, pairing tokens, devices)
 * are written indented, one at a time or as whole lists, and the two view types are written
 * compact. The views are separate types whose tables hold only the fields listed: LocalUserView
 * has no passHash or salt, and DeviceView has no deviceToken, expiresAt or apnsToken. Each spec_of
 * builds its table on first call and returns the same static plan afterwards.
 */
#include "model/phone_records.hpp"

#include "model/record_engine.hpp"

namespace novra::model {

// All four fields are required, so a stored user missing any key cannot be read.
const RecordSpec<LocalUser>& spec_of(const LocalUser*) {
  static const Field<LocalUser> fields[] = {
      field<&LocalUser::login>("login", Read::required),
      field<&LocalUser::passHash>("passHash", Read::required),
      field<&LocalUser::salt>("salt", Read::required),
      field<&LocalUser::createdTs>("createdTs", Read::required),
  };
  static const RecordSpec<LocalUser> plan("LocalUser", fields);
  return plan;
}

// token is a plain string, so emptiness alone decides its omission. tokenHash is optional, so a
// set empty value stays apart from an unset one. used and revoked are defaulted when their keys
// are absent.
const RecordSpec<PairingToken>& spec_of(const PairingToken*) {
  static const Field<PairingToken> fields[] = {
      field<&PairingToken::token>("token", Read::defaulted, Write::skip_empty),
      field<&PairingToken::tokenHash>("tokenHash", Read::defaulted, Write::skip_unset),
      field<&PairingToken::createdAt>("createdAt", Read::required),
      field<&PairingToken::expiresAt>("expiresAt", Read::required),
      field<&PairingToken::used>("used", Read::defaulted),
      field<&PairingToken::revoked>("revoked", Read::defaulted),
  };
  static const RecordSpec<PairingToken> plan("PairingToken", fields);
  return plan;
}

// The first four fields are required; the optional ones are written only when set, and revoked is
// defaulted on read.
const RecordSpec<DeviceRecord>& spec_of(const DeviceRecord*) {
  static const Field<DeviceRecord> fields[] = {
      field<&DeviceRecord::deviceId>("deviceId", Read::required),
      field<&DeviceRecord::name>("name", Read::required),
      field<&DeviceRecord::deviceToken>("deviceToken", Read::required),
      field<&DeviceRecord::pairedAt>("pairedAt", Read::required),
      field<&DeviceRecord::expiresAt>("expiresAt", Read::defaulted, Write::skip_unset),
      field<&DeviceRecord::lastSeen>("lastSeen", Read::defaulted, Write::skip_unset),
      field<&DeviceRecord::revoked>("revoked", Read::defaulted),
      field<&DeviceRecord::apnsToken>("apnsToken", Read::defaulted, Write::skip_unset),
  };
  static const RecordSpec<DeviceRecord> plan("DeviceRecord", fields);
  return plan;
}

// Only login and createdTs: the hash and salt of LocalUser have no place in this table.
const RecordSpec<LocalUserView>& spec_of(const LocalUserView*) {
  static const Field<LocalUserView> fields[] = {
      field<&LocalUserView::login>("login", Read::required),
      field<&LocalUserView::createdTs>("createdTs", Read::required),
  };
  static const RecordSpec<LocalUserView> plan("LocalUserView", fields);
  return plan;
}

// lastSeen is left out when unset, the same as in DeviceRecord's table.
const RecordSpec<DeviceView>& spec_of(const DeviceView*) {
  static const Field<DeviceView> fields[] = {
      field<&DeviceView::deviceId>("deviceId", Read::required),
      field<&DeviceView::name>("name", Read::required),
      field<&DeviceView::pairedAt>("pairedAt", Read::required),
      field<&DeviceView::lastSeen>("lastSeen", Read::defaulted, Write::skip_unset),
      field<&DeviceView::revoked>("revoked", Read::defaulted),
  };
  static const RecordSpec<DeviceView> plan("DeviceView", fields);
  return plan;
}

// Indented even for a single record, as the element form of the stored files.
std::string serialize_local_user(const LocalUser& u) { return write_text(u, Style::pretty); }
std::string serialize_pairing_token(const PairingToken& t) { return write_text(t, Style::pretty); }
std::string serialize_device_record(const DeviceRecord& d) { return write_text(d, Style::pretty); }

// Whole stored files, indented.
std::string serialize_local_user_list(const std::vector<LocalUser>& list) {
  return write_list_text(list, Style::pretty);
}
std::string serialize_pairing_token_list(const std::vector<PairingToken>& list) {
  return write_list_text(list, Style::pretty);
}
std::string serialize_device_record_list(const std::vector<DeviceRecord>& list) {
  return write_list_text(list, Style::pretty);
}

// The views are command results and are written compact.
std::string serialize_local_user_view(const LocalUserView& v) { return write_text(v, Style::compact); }
std::string serialize_device_view(const DeviceView& v) { return write_text(v, Style::compact); }
std::string serialize_local_user_view_list(const std::vector<LocalUserView>& list) {
  return write_list_text(list, Style::compact);
}
std::string serialize_device_view_list(const std::vector<DeviceView>& list) {
  return write_list_text(list, Style::compact);
}

// Readers of single records and whole lists, one per stored type; the views have no readers here.
Result<LocalUser> deserialize_local_user(std::string_view text) { return read_text<LocalUser>(text); }
Result<PairingToken> deserialize_pairing_token(std::string_view text) {
  return read_text<PairingToken>(text);
}
Result<DeviceRecord> deserialize_device_record(std::string_view text) {
  return read_text<DeviceRecord>(text);
}
Result<std::vector<LocalUser>> read_local_user_list(std::string_view text) {
  return read_list_text<LocalUser>(text);
}
Result<std::vector<PairingToken>> read_pairing_token_list(std::string_view text) {
  return read_list_text<PairingToken>(text);
}
Result<std::vector<DeviceRecord>> read_device_record_list(std::string_view text) {
  return read_list_text<DeviceRecord>(text);
}

}  // namespace novra::model
