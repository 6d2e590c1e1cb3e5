// Files that an agent server lists under "attachments" in its answer:
// downloaded into the file store and handed back as the reply's
// attachments. A file that cannot be fetched costs only its own entry.
//
// What callers can rely on:
// - only a path on the agent server's own origin is ever fetched: an entry
//   whose "url" is not a plain absolute path ("/..."; never "//", "\" or a
//   control character) is skipped with a log line, so a peer cannot send
//   this computer's token elsewhere;
// - a stored file is complete or absent: bytes go to a partial file of its
//   own, are flushed to disk and renamed into place; every failure removes
//   the partial file and the reserved name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "turns/records.hpp"

namespace novra::turns {

// `mime` when well formed (lower-case type "/" subtype of 1-120 of
// [a-z0-9+.-]), else the type by the extension.
std::string reply_file_mime(const std::optional<std::string>& mime, std::string_view extension);

// Whether a peer-given path may be appended to an origin: begins with one
// "/", holds no "\" and no control character.
bool is_plain_server_path(std::string_view path);

// Downloads at most 5 listed files (each at most 50 MiB) from the origin of
// `agent_url`, with "Authorization: Bearer" when `token` is not empty.
std::vector<Attachment> http_fetch_reply_files(std::string_view agent_url, const std::optional<std::string>& token,
                                               const nlohmann::json& answer);

}  // namespace novra::turns
