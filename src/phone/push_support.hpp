// The phone's push token, the push after each reply to a phone's message,
// and the phone's support requests.
//
// The push names only the agent: nothing of the message or the reply leaves
// this computer for the gateway. It runs on a thread of its own that nobody
// waits for, and never changes the answer of the request that caused it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "phone/api_request.hpp"

namespace novra::phone {

// POST /api/push/register: {"apnsToken": text} stored (trimmed) on the
// authenticated device. 200 {"ok":true}.
ApiAnswer api_push_register(const ApiRequest& request, const std::string& device_id);

// When pushGatewayUrl is not blank and some active, unexpired device has a
// push token: one detached thread posts {"agent": name, "tokens": [...]} to
// the gateway (10 s; entrance addresses follow the bridge's failover). A
// failure is logged under "push" as "шлюз недоступен: {}"; there is no retry.
void spawn_reply_push(const std::string& agent_name);

// POST /api/support: {"message": text} filed as the window files it; 200
// with {"delivered","detail","savedPath"?}, also when it was only saved here.
ApiAnswer api_support(const ApiRequest& request);

}  // namespace novra::phone
