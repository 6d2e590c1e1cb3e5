// The newest modification time below a path, as agent status and local
// discovery report "last activity".
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace novra::agents {

using FileTime = std::chrono::system_clock::time_point;

// Raises `newest` to the modification time of `path` (links followed) and,
// when `depth` > 0 and it is a folder, of its entries down to `depth` levels.
// Unreadable paths are skipped silently.
void latest_activity_time(const std::filesystem::path& path, int depth,
                          std::optional<FileTime>& newest);

// The time as local time "2026-12-11T21:43:05+0300"; nullopt for none.
std::optional<std::string> activity_text(const std::optional<FileTime>& time);

// The newest time over settings.json, projects and logs of a configuration
// folder, two levels deep, as text; nullopt when none of them exists.
std::optional<std::string> config_folder_activity(const std::filesystem::path& config_dir);

}  // namespace novra::agents
