// Topics of a bridge agent: the bridge keeps them per agent; these commands
// list, open, rename and archive them and hand the bridge's JSON back.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::conversations {

// The answer's "topics" when it is an array, else the whole answer.
Result<nlohmann::json> bridge_list_topics(const std::string& agent_id);
// The title goes out exactly as given.
Result<nlohmann::json> bridge_create_topic(const std::string& agent_id, const std::string& title);
Result<nlohmann::json> bridge_rename_topic(const std::string& agent_id, const std::string& topic_id,
                                           const std::string& title);
Result<nlohmann::json> bridge_archive_topic(const std::string& agent_id, const std::string& topic_id);

}  // namespace novra::conversations
