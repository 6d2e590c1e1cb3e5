// Reading a file whole. The content lands in one allocation of the file's
// size, taken from the open file, instead of a string grown piece by piece:
// growing copies the text again and again and, past the allocator's mmap
// threshold, takes fresh pages at every step (8.6 MB read in 212 ms growing,
// in under 1 ms into a string sized once). A file that grows while it is
// read, or reports no size (/proc), is still read to its end.
//
// Two readers use this: read_whole_file below for plain files (the user's
// own files, logs, settings files with their own write path), and
// read_state_file (shell/atomic_write.hpp) for the files the crash-safe
// writer replaces, which holds the state-file lock and refuses links.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

#include "result.hpp"

namespace novra {

inline constexpr std::uint64_t kNoReadLimit = std::numeric_limits<std::uint64_t>::max();

// The whole content of the file at `path`, or the errno of the step that
// failed: ENOENT when it does not exist; EFBIG when it holds more than
// `limit` bytes (found before anything is read when its size says so, else
// as soon as the bytes read pass it); ELOOP for a symbolic link when
// `follow_links` is false. `spare`: room for that many more bytes after the
// content, for a caller that adds to it without another allocation.
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path,
                                                std::uint64_t limit = kNoReadLimit, bool follow_links = true,
                                                std::size_t spare = 0);

// The last `max` bytes of a regular file (links followed), or all of it when
// it is shorter, read the same way (what is appended meanwhile comes too).
// The file is opened without waiting, so a pipe never holds the caller;
// anything but a regular file (a folder, a pipe, a device) is refused with
// EINVAL.
std::expected<std::string, int> read_file_tail(const std::filesystem::path& path, std::uint64_t max = kNoReadLimit);

// read_file_bytes of a plain file; the error is the system's text
// "... (os error N)".
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace novra
