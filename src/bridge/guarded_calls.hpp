// The account-guarded bridge calls: the frames in which the conversation,
// account and office commands reach the signed-in bridge (or the ZURA
// service for a hired agent). Each runs on the calling thread from start to
// end, so the account-generation snapshot and the ZURA route it installs are
// per thread and are put back on every path before it returns; a request of
// an account that changed meanwhile is never sent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "bridge/session_file.hpp"
#include "result.hpp"

namespace novra::bridge {

// A command of one bridge agent on its own base address (topics): snapshot,
// stop before the request when the account changed, the ZURA route of a
// hired agent, then bridge_json_call without the device token.
Result<nlohmann::json> guarded_agent_call(const std::string& agent_id, std::string_view method,
                                          std::string_view suffix, const std::optional<nlohmann::json>& body);

// An account command on the signed-in bridge itself (`path` begins with
// "/"): snapshot, session read only while the account is the snapshot's,
// stop before the request when it changed, then bridge_json_call.
Result<nlohmann::json> guarded_session_call(std::string_view method, std::string_view path,
                                            const std::optional<nlohmann::json>& body, bool send_device);

// The frame of guarded_session_call around a request of the caller's own:
// `send` gets the session (bridgeUrl and token) once the account checks
// have passed (so a body worked out at run time is only built then) and
// runs inside the snapshot.
Result<nlohmann::json> guarded_session_frame(
    const std::function<Result<nlohmann::json>(const BridgeAddressToken& session)>& send);

// A pass-through call under "/api/agents/{id}/{suffix}" of the agent's
// service base: {"status", "body"} for every answer, an error only when no
// answer came. No account snapshot is taken.
Result<nlohmann::json> agent_service_call(const std::string& agent_id, std::string_view method,
                                          std::string_view suffix, const std::optional<std::string>& topic,
                                          const std::optional<nlohmann::json>& body);

// session.json read for a guarded operation: refused without reading the
// file when the account moved since this thread's snapshot.
Result<BridgeSessionFields> session_for_operation();

}  // namespace novra::bridge
