// The one-shot turn: one message to an agent, the whole answer back, no
// events. `run_message` is the entry point for every connector kind;
// `send_message` adds the history before and after it.
#pragma once

#include <chrono>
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
// demo answer), "http" (the agent server; attachments by upload; up to
// three attempts for temporary failures that cannot run the agent twice);
// "ssh" (claude over ssh, duplicate-send protection as "local"); any other
// kind: "Неизвестный тип коннектора: {}". For "local" the error never
// carries the CONNECT:/TRANSIENT: marks.
Result<AgentReply> run_message(const OneShotRequest& request);

// The stored reply Message followed by "userRawTs" and "rawTs", as JSON text.
Result<std::string> send_message(const std::string& agent_id, const std::string& text,
                                 std::optional<std::vector<Attachment>> attachments,
                                 const std::optional<std::string>& topic,
                                 const std::optional<std::string>& client_msg_id);

#ifdef NOVRA_TEST_HOOKS
// The pause before the n-th repeat of an HTTP message is n times this
// (3 s in the product).
void one_shot_testing_set_http_retry_pause(std::chrono::milliseconds pause);
#endif

}  // namespace novra::turns
