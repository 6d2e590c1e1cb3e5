// The records a turn works with: the agent it talks to, the messages of a
// conversation and the files attached to them (the shared model's records),
// and what one turn gives back.
#pragma once

#include <string>
#include <vector>

#include "model/agent.hpp"
#include "model/message.hpp"

namespace novra::turns {

using model::Agent;
using model::Attachment;
using model::Connector;
using model::DirectLocal;
using model::Message;

// What a turn of any connector gives back.
struct AgentReply {
  std::string reply;
  std::vector<Attachment> attachments;  // reply files, already in the file store
  std::string userMsgTs;                // the bridge's time of the user's message
  std::string msgTs;                    // the bridge's time of the reply
  bool inserted = false;                // added to a turn already running
  // The reply kept from an earlier run of the same clientMsgId: the agent
  // did not run again, and the reply was handed out before.
  bool remembered = false;
  bool operator==(const AgentReply&) const = default;
};

}  // namespace novra::turns
