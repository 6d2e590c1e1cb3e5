// The records that commands read from their arguments and answer with, each
// through the model's own strict reader and writer, so an argument is read
// exactly as the same record in a data file and a result keeps its key order.
#pragma once

#include "commands/binding.hpp"
#include "model/agent.hpp"
#include "model/arguments.hpp"
#include "model/config.hpp"
#include "model/message.hpp"

namespace novra::commands {

template <>
struct RecordArg<model::Config> {
  static constexpr std::string_view name = "Config";
  static Result<model::Config> read(const Json& v) { return model::deserialize_config_value(v); }
};

template <>
struct RecordArg<model::Agent> {
  static constexpr std::string_view name = "Agent";
  static Result<model::Agent> read(const Json& v) { return model::deserialize_agent_value(v); }
};

template <>
struct RecordArg<model::Attachment> {
  static constexpr std::string_view name = "Attachment";
  static Result<model::Attachment> read(const Json& v) { return model::deserialize_attachment_value(v); }
};

template <>
struct RecordArg<model::SshTarget> {
  static constexpr std::string_view name = "SshTarget";
  static Result<model::SshTarget> read(const Json& v) { return model::deserialize_ssh_target_value(v); }
};

template <>
struct RecordArg<model::ConsentCheckboxTexts> {
  static constexpr std::string_view name = "ConsentCheckboxTexts";
  static Result<model::ConsentCheckboxTexts> read(const Json& v) {
    return model::deserialize_consent_texts_value(v);
  }
};

template <>
struct ResultWriter<model::Config> {
  static std::string write(const model::Config& c) { return model::serialize_config(c); }
};

template <>
struct ResultWriter<std::vector<model::Agent>> {
  static std::string write(const std::vector<model::Agent>& list) { return model::serialize_agent_list(list); }
};

template <>
struct ResultWriter<model::Message> {
  static std::string write(const model::Message& m) { return model::serialize_message(m); }
};

template <>
struct ResultWriter<std::vector<model::Message>> {
  static std::string write(const std::vector<model::Message>& list) { return model::serialize_message_list(list); }
};

template <>
struct ResultWriter<model::Attachment> {
  static std::string write(const model::Attachment& a) { return model::serialize_attachment(a); }
};

}  // namespace novra::commands
