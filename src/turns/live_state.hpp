// The live turn file: the answer text received so far of a running streamed
// turn, history/<stem>.live.json, so that a window that opens the
// conversation during the turn can show it (`get_live_stream`).
//
// Writes are cheap (no flush to the disk) and whole: the file is replaced by
// a rename, so a reader never meets half a file. Failures are silent. The
// newest text is also kept in memory and the file rewritten at most a few
// times a second; `get_live_stream` answers the newest text.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace novra::turns {

inline constexpr long long kLiveTurnStaleAfterSecs = 720;

Result<std::filesystem::path> live_stream_path(std::string_view history_key);

// {"reqId","text","updatedAt"}; nothing when the account guard refuses.
// The file's path is found once per turn (at its first write).
void live_turn_write(std::string_view history_key, std::string_view req_id, std::string_view text);

// The same for a text that grew by its last `piece` bytes since this turn's
// previous write: only the piece is copied, so a long answer costs the same
// per piece at its end as at its start.
void live_turn_append(std::string_view history_key, std::string_view req_id, std::string_view text,
                      std::size_t piece);

// Drops this process's newest text of the turn (its end has removed the file).
void live_turn_forget(std::string_view history_key, std::string_view req_id);

// The stored value as compact JSON text, or "null". A file that is not JSON
// or whose updatedAt is more than 720 s old is deleted.
std::string get_live_stream(std::string_view agent_id, const std::optional<std::string>& topic);

// The local time now (or of `time`) in RFC 3339 with a numeric offset
// ("+03:00") and 0, 3, 6 or 9 fraction digits as needed.
std::string rfc3339_local_now();
std::string rfc3339_local(const timespec& time);
// Seconds since the epoch of an RFC 3339 time, or nullopt.
std::optional<long long> parse_rfc3339(std::string_view text);

}  // namespace novra::turns
