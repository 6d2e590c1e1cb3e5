// Real recordings for speech tests, made by the system's ffmpeg.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace novra::test {

// Encodes `seconds` of a 440 Hz tone with ffmpeg's output options `codec`
// (e.g. {"-c:a", "libopus"}) into `file`, and gives the file's bytes.
// Fails the test when ffmpeg does.
std::string make_recording(const std::filesystem::path& file, double seconds,
                           const std::vector<std::string>& codec);

// Names in `folder` that begin with `prefix`.
std::vector<std::string> names_with_prefix(const std::filesystem::path& folder, const std::string& prefix);

}  // namespace novra::test
