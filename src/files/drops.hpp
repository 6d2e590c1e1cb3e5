// Paths the user dropped onto a window. A file from disk may be attached by
// its path only when the user just dropped it there: the window cannot name
// an arbitrary file of the computer and have it copied into a chat.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace novra::files {

// How long a drop allows its attach, and how many drops are remembered.
inline constexpr std::chrono::seconds kDropLifetime{60};
inline constexpr std::size_t kDropCapacity = 64;

// Records the paths of one completed drop (canonical where possible). The
// desktop shell calls it for every drop of files onto a window. Never fails.
void record_dropped_paths(const std::vector<std::string>& paths);
// As above with the instant of the drop given (tests age drops with it).
void record_dropped_paths(const std::vector<std::string>& paths, std::chrono::steady_clock::time_point at);

// Takes one drop entry for the path (compared after making it canonical):
// true when a drop of it, younger than 60 s, was waiting; that entry is used
// up. Expired entries are forgotten on the way.
bool take_dropped_path(std::string_view path);

// Forgets every drop (tests).
void forget_dropped_paths();

}  // namespace novra::files
