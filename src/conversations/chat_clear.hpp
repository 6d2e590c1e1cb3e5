// Clearing a chat here and at the bridge, and delivering clears the bridge
// has not confirmed yet.
//
// The local history goes at once. For a bridge agent the clear is also sent
// to the bridge; when the bridge does not confirm it, a clear tombstone
// (keeps a later sync from bringing the cleared messages back) and a
// pending-clear marker (delivered later: one pass at start-up and before
// every sync of that conversation) stay behind. Both are written before the
// history is deleted: a clear that cannot write them (a full disk) fails and
// leaves the history as it was. Apart from an account change a clear never
// fails because of the bridge.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http/client.hpp"
#include "result.hpp"

namespace novra::conversations {

// The history address of a bridge agent ("{send URL less /send}/history")
// and its connector token ("" when none). "Агент '{}' не найден", "не
// мостовой агент", "у агента нет url коннектора", "неподдерживаемый формат
// url агента", or the agent list's error.
struct HistoryAddress {
  std::string url;
  std::string token;
};
Result<HistoryAddress> bridge_history_url(std::string_view agent_id);

// One DELETE (20 s) with the bearer token and the device id when not empty.
http::Outcome bridge_delete_history_request(std::string_view url, std::string_view device_id,
                                            const std::optional<nlohmann::json>& body, std::string_view token);

// true: confirmed (status below 400); false: refused; error: no answer or
// the session refresh failed. A 401/403 with a token refreshes once.
Result<bool> bridge_delete_history(std::string_view url, std::string_view token,
                                   const std::optional<nlohmann::json>& body);

// `url` with "?topic={topic}" when the topic is given and not empty.
std::string with_topic_query(std::string url, const std::optional<std::string>& topic);

// The commands. clear_history forgets the agent's own conversation here
// only: no lock, no bridge, companions other than the sync point stay.
Status clear_chat(const std::string& agent_id, const std::optional<std::string>& topic);
Status clear_history(const std::string& agent_id);

// Delivers the marker of `key` when there is one; every failure leaves it.
void bridge_send_pending_clear(std::string_view key);

// One pass over every marker of the history folder, in listing order.
void retry_pending_clears();
void pending_clears_thread_main();
// Starts that pass on a detached thread of its own (start-up).
void start_pending_clears_pass();

}  // namespace novra::conversations
