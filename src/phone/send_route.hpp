// POST /api/agents/{id}/send: a phone's message to an agent of this
// computer, run as a one-shot turn inside the request; both messages are
// kept in the agent's history, so the window shows the exchange too.
//
// What callers can rely on:
// - mobileSendEnabled and allowedMobileAgents are checked before the body is
//   read.
// - A phone's retry is not kept twice: the message keeps the phone's
//   clientMsgId as its mid, a send whose mid is among the last 50 history
//   entries is not appended again, and a reply the turn code remembered
//   from the first run is neither stored nor pushed again.
// - The request runs under an account snapshot: when the signed-in account
//   changes before the turn starts, nothing more is stored and the answer
//   is 409.
#pragma once

#include <string>

#include "phone/api_request.hpp"

namespace novra::phone {

ApiAnswer api_send(const ApiRequest& request, const std::string& id);

}  // namespace novra::phone
