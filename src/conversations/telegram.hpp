// Telegram: the conversation the bridge keeps with an agent in Telegram,
// fetched so the window can show it, and handing a text to the Telegram
// application of this computer.
//
// The sync stores nothing and passes the bridge's answer through as it came;
// a refused session token is refreshed once and the request repeated once,
// never more. The share text reaches the opener as one percent-encoded "tg:"
// address, never through a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/shell.hpp"
#include "result.hpp"

namespace novra::conversations {

// GET "{agent base}/telegram" (30 s) with "excludeSession" and "topicId" in
// the query when given (an empty text is sent with an empty value), and the
// connector token as bearer when it is not empty. The bridge's JSON answer,
// or one Russian error text.
Result<nlohmann::json> sync_telegram(const std::string& agent_id, const std::optional<std::string>& exclude_session,
                                     const std::optional<std::string>& topic_id);

// "tg://msg_url?url=&text=" and the text's UTF-8 bytes percent-encoded
// (letters, digits and "-._~" stay).
std::string telegram_share_url(std::string_view text);

// Opens that address with the system's handler for links.
Status open_telegram_share(platform::Shell& shell, std::string_view text);

}  // namespace novra::conversations
