// Read marks and unread counts: the bridge counts unread messages per agent
// and topic; the window asks for the counts, says how far the user has read
// one conversation, or marks everything read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::conversations {

// GET {bridge}/api/unread, without the device token.
Result<nlohmann::json> bridge_unread();
// POST {bridge}/api/read-all with {} and the device token.
Result<nlohmann::json> bridge_read_all();
// POST {agent base}/read with {"seq"?, "topicId"?} and the device token.
// Takes no account snapshot: a read mark is harmless under any account.
Result<nlohmann::json> bridge_mark_read(const std::string& agent_id, const std::optional<std::string>& topic_id,
                                        std::optional<std::int64_t> seq);

}  // namespace novra::conversations
