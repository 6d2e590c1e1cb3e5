// Agent pictures: one file per agent in avatars/ of the file store, named
// by the agent's file key, and the agent's avatarPath pointing to it. For an
// agent of a bridge the picture also goes to (or is removed from) the
// bridge, whose answer never changes the local outcome; the pictures the
// bridge gives its agents are fetched into avatars/ as well.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/records.hpp"
#include "bridge/neighbours.hpp"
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

// The picture of an agent on the list that mirrors the bridge (the bridge's
// neighbour hook, wired at start-up). A local agent whose picture file still
// exists keeps it and nothing is fetched. Otherwise the bridge's "avatar" is
// fetched (20 s at most) and stored in avatars/ as
// "<id stem>-bridge.<png|webp|gif|jpg>" — but only when it is a picture:
//  - "avatar" must be an absolute http(s) URL or a path beginning with "/"
//    (resolved against the bridge's origin); anything else is not fetched;
//  - the session token goes along only to the bridge's own origin (or an
//    entrance's), never to another site;
//  - the answer must be a success, at most 10 MiB, and begin with the
//    signature of a PNG, JPEG, GIF or WebP picture;
//  - the file name's stem is the id's safe file stem (as for histories), so
//    an id cannot name a path outside avatars/.
// Any failure leaves the picture unset, silently.
std::optional<std::string> bridge_agent_picture(const bridge::AgentPictureAsk& ask);

// Where an agent picture given by the bridge is fetched from: an absolute
// http(s) URL as given, a path beginning with a single "/" on the bridge's
// origin; nullopt for anything else.
std::optional<std::string> resolve_avatar_url(std::string_view bridge_base, std::string_view avatar);

// The picture kind of bytes by their signature: "png", "jpg", "gif", "webp",
// or nullopt.
std::optional<std::string_view> picture_kind(std::string_view bytes);

// The largest picture taken from the bridge, in bytes (10 MiB, included).
inline constexpr std::size_t kMaxAvatarBytes = 10 * 1024 * 1024;

}  // namespace novra::files
