/*
 * Gives each turn-event and bridge-stream payload its table of key names and read and write rules
 * through a spec_of overload chosen by pointer type. The serialize_ functions wrap write_text to
 * turn a payload into text. Each table is a function-local static built on the first call, with
 * rows in the struct's member order. Only the optional members (tool, phase and sessionId) carry
 * Read::defaulted with Write::skip_unset. serialize_chat_turn_result adds the one case where there
 * is no payload.
 */
#include "model/turn_events.hpp"

#include "model/record_engine.hpp"

namespace novra::model {

// The payloads are only written; the reading rules of the tables are never
// used, so every field is marked required.

const RecordSpec<ChatDeltaPayload>& spec_of(const ChatDeltaPayload*) {
  // Built once, on the first call. plan is declared after fields, so the array is constructed
  // first and outlives it.
  static const Field<ChatDeltaPayload> fields[] = {
      field<&ChatDeltaPayload::reqId>("reqId", Read::required),
      field<&ChatDeltaPayload::agentId>("agentId", Read::required),
      field<&ChatDeltaPayload::delta>("delta", Read::required),
  };
  // Returned by reference, so every call shares this one table. The unnamed pointer parameter only
  // selects the overload and is never read.
  static const RecordSpec<ChatDeltaPayload> plan("ChatDeltaPayload", fields);
  return plan;
}

// tool and phase are optional, so they are the only rows with skip_unset.
const RecordSpec<ChatStatusPayload>& spec_of(const ChatStatusPayload*) {
  static const Field<ChatStatusPayload> fields[] = {
      field<&ChatStatusPayload::reqId>("reqId", Read::required),
      field<&ChatStatusPayload::agentId>("agentId", Read::required),
      field<&ChatStatusPayload::status>("status", Read::required),
      field<&ChatStatusPayload::tool>("tool", Read::defaulted, Write::skip_unset),
      field<&ChatStatusPayload::phase>("phase", Read::defaulted, Write::skip_unset),
  };
  static const RecordSpec<ChatStatusPayload> plan("ChatStatusPayload", fields);
  return plan;
}

const RecordSpec<ChatResetPayload>& spec_of(const ChatResetPayload*) {
  static const Field<ChatResetPayload> fields[] = {
      field<&ChatResetPayload::reqId>("reqId", Read::required),
      field<&ChatResetPayload::agentId>("agentId", Read::required),
  };
  static const RecordSpec<ChatResetPayload> plan("ChatResetPayload", fields);
  return plan;
}

const RecordSpec<ChatSavedPayload>& spec_of(const ChatSavedPayload*) {
  static const Field<ChatSavedPayload> fields[] = {
      field<&ChatSavedPayload::reqId>("reqId", Read::required),
      field<&ChatSavedPayload::agentId>("agentId", Read::required),
      field<&ChatSavedPayload::userMsgTs>("userMsgTs", Read::required),
  };
  static const RecordSpec<ChatSavedPayload> plan("ChatSavedPayload", fields);
  return plan;
}

const RecordSpec<ChatDonePayload>& spec_of(const ChatDonePayload*) {
  // Eleven rows, one per member. sessionId alone is optional, so isError, dropped, inserted and
  // interrupted keep the required rule even when false.
  static const Field<ChatDonePayload> fields[] = {
      field<&ChatDonePayload::reqId>("reqId", Read::required),
      field<&ChatDonePayload::agentId>("agentId", Read::required),
      field<&ChatDonePayload::fullText>("fullText", Read::required),
      field<&ChatDonePayload::sessionId>("sessionId", Read::defaulted, Write::skip_unset),
      field<&ChatDonePayload::isError>("isError", Read::required),
      field<&ChatDonePayload::attachments>("attachments", Read::required),
      field<&ChatDonePayload::userMsgTs>("userMsgTs", Read::required),
      field<&ChatDonePayload::msgTs>("msgTs", Read::required),
      field<&ChatDonePayload::dropped>("dropped", Read::required),
      field<&ChatDonePayload::inserted>("inserted", Read::required),
      field<&ChatDonePayload::interrupted>("interrupted", Read::required),
  };
  static const RecordSpec<ChatDonePayload> plan("ChatDonePayload", fields);
  return plan;
}

const RecordSpec<LiveFramePayload>& spec_of(const LiveFramePayload*) {
  static const Field<LiveFramePayload> fields[] = {
      field<&LiveFramePayload::sub>("sub", Read::required),
      field<&LiveFramePayload::kind>("kind", Read::required),
      field<&LiveFramePayload::block>("block", Read::required),
  };
  static const RecordSpec<LiveFramePayload> plan("LiveFramePayload", fields);
  return plan;
}

// Each wrapper returns write_text's result for its payload unchanged.
std::string serialize_chat_delta(const ChatDeltaPayload& p) { return write_text(p); }
std::string serialize_chat_status(const ChatStatusPayload& p) { return write_text(p); }
std::string serialize_chat_reset(const ChatResetPayload& p) { return write_text(p); }
std::string serialize_chat_saved(const ChatSavedPayload& p) { return write_text(p); }
std::string serialize_chat_done(const ChatDonePayload& p) { return write_text(p); }
std::string serialize_live_frame(const LiveFramePayload& p) { return write_text(p); }

// An empty optional gives the four-character text null, so the result is never an empty string. A
// kept record goes through the same writer as chat-done.
std::string serialize_chat_turn_result(const std::optional<ChatDonePayload>& p) {
  return p ? serialize_chat_done(*p) : std::string("null");
}

}  // namespace novra::model
