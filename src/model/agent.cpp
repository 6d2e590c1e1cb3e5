/*
 * Binds each registry record (DirectLocal, Connector, SubAgent, Agent) to a field table and
 * exposes typed read and write entry points that all hand off to the generic engine in
 * record_engine.hpp. Each spec_of overload builds its table and RecordSpec once, as function-local
 * statics, and returns a reference to them. Writers pick Style::compact or Style::pretty. Readers
 * pick the input shape: text, one parsed value, a positional array (_seq), an object only (_map)
 * or a list.
 */
#include "model/agent.hpp"

#include "model/record_engine.hpp"

namespace novra::model {

// The pointer argument is unnamed and never read; it only selects this overload, so a null
// DirectLocal pointer is enough to reach it.
const RecordSpec<DirectLocal>& spec_of(const DirectLocal*) {
  // hostHints has no Write mode, so it is written even when empty, as the struct's comment says;
  // Read::defaulted lets a stored DirectLocal lack it.
  static const Field<DirectLocal> fields[] = {
      field<&DirectLocal::uploadsDir>("uploadsDir", Read::required),
      field<&DirectLocal::hostHints>("hostHints", Read::defaulted),
  };
  // Function-local statics are built once, on the first call, even when threads race on that call,
  // and the returned reference stays valid for the rest of the process.
  static const RecordSpec<DirectLocal> plan("DirectLocal", fields);
  return plan;
}

const RecordSpec<Connector>& spec_of(const Connector*) {
  // Only kind is required. Every other key uses Write::skip_unset, so a nullopt is left out, while
  // an empty string or port 0 is still written, because those count as set.
  static const Field<Connector> fields[] = {
      field<&Connector::kind>("kind", Read::required),
      field<&Connector::configDir>("configDir", Read::defaulted, Write::skip_unset),
      field<&Connector::host>("host", Read::defaulted, Write::skip_unset),
      field<&Connector::port>("port", Read::defaulted, Write::skip_unset),
      field<&Connector::user>("user", Read::defaulted, Write::skip_unset),
      field<&Connector::keyPath>("keyPath", Read::defaulted, Write::skip_unset),
      field<&Connector::url>("url", Read::defaulted, Write::skip_unset),
      field<&Connector::token>("token", Read::defaulted, Write::skip_unset),
      field<&Connector::directLocal>("directLocal", Read::defaulted, Write::skip_unset),
  };
  static const RecordSpec<Connector> plan("Connector", fields);
  return plan;
}

const RecordSpec<SubAgent>& spec_of(const SubAgent*) {
  static const Field<SubAgent> fields[] = {
      field<&SubAgent::id>("id", Read::required),
      field<&SubAgent::name>("name", Read::required),
      field<&SubAgent::description>("description", Read::defaulted),
  };
  static const RecordSpec<SubAgent> plan("SubAgent", fields);
  return plan;
}

// The header's 0..13 range for agent_field_index counts these 14 entries, so adding or reordering
// entries changes those indexes.
const RecordSpec<Agent>& spec_of(const Agent*) {
  static const Field<Agent> fields[] = {
      field<&Agent::id>("id", Read::required),
      field<&Agent::name>("name", Read::required),
      field<&Agent::role>("role", Read::required),
      field<&Agent::model>("model", Read::required),
      field<&Agent::status>("status", Read::required),
      field<&Agent::avatarInitial>("avatarInitial", Read::required),
      field<&Agent::color>("color", Read::required),
      field<&Agent::avatarPath>("avatarPath", Read::defaulted, Write::skip_unset),
      field<&Agent::connector>("connector", Read::required),
      field<&Agent::unread>("unread", Read::defaulted),
      field<&Agent::settings>("settings", Read::defaulted),
      field<&Agent::apiBaseUrl>("apiBaseUrl", Read::defaulted, Write::skip_unset),
      field<&Agent::apiKeyFile>("apiKeyFile", Read::defaulted, Write::skip_unset),
      field<&Agent::subagents>("subagents", Read::defaulted, Write::skip_empty),
  };
  // subagents uses Write::skip_empty because it is a plain vector, so an empty list is left out;
  // settings has no Write mode and is written as {} when empty.
  static const RecordSpec<Agent> plan("Agent", fields);
  return plan;
}

// ---- Agent ----
std::string serialize_agent(const Agent& a) { return write_text(a, Style::compact); }
std::string serialize_agent_pretty(const Agent& a) { return write_text(a, Style::pretty); }
std::string serialize_agent_list(const std::vector<Agent>& list) {
  return write_list_text(list, Style::compact);
}
// The indented form that agents.json is stored in; the compact form above is what command results
// carry.
std::string serialize_agent_list_pretty(const std::vector<Agent>& list) {
  return write_list_text(list, Style::pretty);
}
Result<Agent> deserialize_agent(std::string_view text) { return read_text<Agent>(text); }
// Reads a whole JSON array of agents, such as the text of agents.json.
Result<std::vector<Agent>> read_agent_list(std::string_view text) {
  return read_list_text<Agent>(text);
}
// Entry point for the add_agent argument when it arrives as an object; an array goes to the _seq
// reader below.
Result<Agent> deserialize_agent_value(const nlohmann::json& v) { return read_value<Agent>(v); }
Result<Agent> deserialize_agent_value_seq(const nlohmann::json& v) {
  return read_value_seq<Agent>(v);
}
// Exact, case-sensitive lookup; a key the record skips gives nullopt.
std::optional<std::size_t> agent_field_index(std::string_view key) { return field_index<Agent>(key); }

// ---- Connector ----
std::string serialize_connector(const Connector& c) { return write_text(c, Style::compact); }
std::string serialize_connector_pretty(const Connector& c) { return write_text(c, Style::pretty); }
Result<Connector> deserialize_connector(std::string_view text) { return read_text<Connector>(text); }
Result<Connector> deserialize_connector_value(const nlohmann::json& v) {
  return read_value<Connector>(v);
}
// Connector alone also has an object-only reader beside the general and positional ones.
Result<Connector> deserialize_connector_value_map(const nlohmann::json& v) {
  return read_value_map<Connector>(v);
}
Result<Connector> deserialize_connector_value_seq(const nlohmann::json& v) {
  return read_value_seq<Connector>(v);
}
std::optional<std::size_t> connector_field_index(std::string_view key) {
  return field_index<Connector>(key);
}

// ---- DirectLocal ----
std::string serialize_direct_local(const DirectLocal& d) { return write_text(d, Style::compact); }
std::string serialize_direct_local_pretty(const DirectLocal& d) {
  return write_text(d, Style::pretty);
}
Result<DirectLocal> deserialize_direct_local(std::string_view text) {
  return read_text<DirectLocal>(text);
}
Result<DirectLocal> deserialize_direct_local_value(const nlohmann::json& v) {
  return read_value<DirectLocal>(v);
}
Result<DirectLocal> deserialize_direct_local_value_seq(const nlohmann::json& v) {
  return read_value_seq<DirectLocal>(v);
}

// ---- SubAgent ----
std::string serialize_subagent(const SubAgent& s) { return write_text(s, Style::compact); }
std::string serialize_subagent_pretty(const SubAgent& s) { return write_text(s, Style::pretty); }
Result<SubAgent> deserialize_subagent(std::string_view text) { return read_text<SubAgent>(text); }
Result<std::vector<SubAgent>> read_subagent_list(std::string_view text) {
  return read_list_text<SubAgent>(text);
}
Result<SubAgent> deserialize_subagent_value(const nlohmann::json& v) {
  return read_value<SubAgent>(v);
}
Result<SubAgent> deserialize_subagent_value_seq(const nlohmann::json& v) {
  return read_value_seq<SubAgent>(v);
}
// Reads an array value of sub-agents; each element may be an object or a positional array.
Result<std::vector<SubAgent>> deserialize_subagents_value(const nlohmann::json& v) {
  return read_list_value<SubAgent>(v);
}

}  // namespace novra::model
