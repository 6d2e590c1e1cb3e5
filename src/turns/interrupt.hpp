// Asking an agent to stop the turn it is working on. Only agents behind an
// agent server can be stopped from here; the server's answer becomes a
// status word and a sentence for the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/result_records.hpp"
#include "result.hpp"
#include "turns/records.hpp"

namespace novra::turns {

using model::InterruptResult;

InterruptResult make_interrupt_result(std::string status, std::string message);
InterruptResult interrupt_result_from_answer(int status, std::string_view body);
// Never fails: every problem is a result with a status and a message.
InterruptResult http_interrupt_turn(const std::string& agent_id, const Connector& connector,
                                    const std::optional<std::string>& topic);
// The command: fails only when the agent list cannot be read or the agent
// is not there.
Result<InterruptResult> interrupt_agent_turn(const std::string& agent_id, const std::optional<std::string>& topic);
// {"status":…,"message":…}
std::string interrupt_result_json(const InterruptResult& result);

}  // namespace novra::turns
