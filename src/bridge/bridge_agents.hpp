// The bridge session's edits of the agent list: bridge agents of a previous
// account are taken out, a refreshed token is put into the agents of its
// bridge, and the sign-out empties the list. Whatever would be lost is first
// copied aside into a dated folder of the data folder.
#pragma once

#include <string_view>

#include "result.hpp"

namespace novra::bridge {

// True when `url` lies under `bridge`: equal to it (when allowed) or
// beginning with it followed by "/".
bool url_under_bridge(std::string_view url, std::string_view bridge, bool equal_counts);

// Removes the "http" agents whose URL begins with bridge_url + "/". A list
// that cannot be read is logged and left alone (the sign-in goes on); a list
// that cannot be saved is the error. Gives the number removed.
Result<int> drop_previous_account_agents(std::string_view bridge_url);

// Puts `token` into every "http" agent whose URL equals bridge_url or lies
// under it. An unreadable list is skipped. Gives the number changed.
Result<int> put_session_token_into_agents(std::string_view bridge_url, std::string_view token);

// The sign-out's empty agent list (the old list is copied aside first).
Status clear_agent_list();

}  // namespace novra::bridge
