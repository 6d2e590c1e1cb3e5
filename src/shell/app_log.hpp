// The application log: logs/app.log in the data folder, one line per entry.
//
// What callers can rely on:
// - Each entry is exactly one line "[{time}] [{category}] {message}\n", time
//   as "%Y-%m-%dT%H:%M:%S%z" (local time at the call), line feeds of the
//   message turned into spaces (carriage returns stay). Support requests send
//   these lines along, so the format is fixed.
// - Entries of this process never interleave, and a rotation never loses one.
// - Before an append, a log of 2 MiB or more becomes logs/app.log.1 (replacing
//   the previous one); at most these two files exist.
// - Logging never fails visibly and never throws: when the data folder or the
//   file cannot be used the entry is dropped, and the next one tries again.
// - Nothing is buffered: the entry has reached the system when app_log returns.
// - The log file is created with mode 0600: it holds paths and account names.
#pragma once

#include <cstdint>
#include <string_view>

namespace novra {

// A log reaching this size is rotated before the next entry.
inline constexpr std::uint64_t kLogRotateBytes = 2u * 1024u * 1024u;

// Appends one entry under a short lower-case category ("state", "chat",
// "bridge", ...). Callable from any thread at any time.
void app_log(std::string_view category, std::string_view message);

// The body of the front end's `ui_log` command: logs `msg` under "ui/" plus
// the ASCII letters, digits, "_" and "-" of `module` (at most 24; plain "ui"
// when none), keeping the first 300 characters of `msg` with every control
// character turned into a space. The front end cannot write unbounded lines.
void ui_log(std::string_view module, std::string_view msg);

}  // namespace novra
