// Agent pictures: one file per agent in avatars/ of the file store, named
// by the agent's file key, and the agent's avatarPath pointing to it. For an
// agent of a bridge the picture also goes to (or is removed from) the
// bridge, whose answer never changes the local outcome.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/records.hpp"
#include "files/store.hpp"
#include "result.hpp"

namespace novra::files {

// The largest picture taken, in bytes (8 MiB, included).
inline constexpr std::size_t kAvatarSizeLimit = 8ull * 1024 * 1024;

// Stores the picture (PNG, JPG, JPEG, WEBP or GIF by the file name's
// extension; bytes kept as received) as avatars/<key>.<ext>, replacing the
// agent's earlier picture files, and points the agent at it. Gives the
// agent list after the change.
Result<std::vector<agents::Agent>> set_agent_avatar(std::string_view agent_id, std::string_view filename,
                                                    std::string_view data_base64);

// Clears the agent's picture and removes its files. Gives the agent list.
Result<std::vector<agents::Agent>> remove_agent_avatar(std::string_view agent_id);

}  // namespace novra::files
