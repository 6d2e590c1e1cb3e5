// The one-shot turn: one message to an agent, the whole answer back, no
// events. `run_message` is the entry point for every connector kind;
// `send_message` adds the history before and after it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "result.hpp"
#include "turns/agent_env.hpp"
#include "turns/records.hpp"

namespace novra::turns {

struct OneShotRequest {
  std::string agentId;  // as received, "/" part included
  Connector connector;
  std::string model;
  std::string text;
  std::vector<Attachment> attachments;
  std::optional<std::string> topic;
  std::optional<std::string> clientMsgId;
  std::optional<AgentApiSettings> api;
  bool fromPhone = false;
};

// By connector kind: "local" (with duplicate-send protection), "mock" (the
// demo answer); "ssh" and "http" are not part of this build yet; any other
// kind: "Неизвестный тип коннектора: {}". For "local" the error never
// carries the CONNECT:/TRANSIENT: marks.
Result<AgentReply> run_message(const OneShotRequest& request);

// The stored reply Message followed by "userRawTs" and "rawTs", as JSON text.
Result<std::string> send_message(const std::string& agent_id, const std::string& text,
                                 std::optional<std::vector<Attachment>> attachments,
                                 const std::optional<std::string>& topic,
                                 const std::optional<std::string>& client_msg_id);

}  // namespace novra::turns
