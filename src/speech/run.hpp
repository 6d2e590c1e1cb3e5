// Running a speech program to its end: no time limit and no kill, because a
// long recording legitimately takes long; what the program prints is kept
// only when the caller captures it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "shell/process.hpp"

namespace novra::speech {

struct Ran {
  int exit_code = 0;  // 128 + signal when a signal ended it
  int signal = 0;     // the signal that ended it, 0 when it exited
  std::string out;  // standard output when captured
};

// How a run failed before the program's end was known.
struct RunFailure {
  enum class Kind { start, wait } kind;
  std::string text;  // the system's error text, as users see it
};

// Starts `plan`, writes `input` (when given) to its standard input and
// closes it, drains the captured outputs, and waits for the end. A failed
// write of the input is ignored: the program's exit code tells.
std::expected<Ran, RunFailure> run_to_end(process::Invocation plan,
                                          const std::optional<std::string>& input = std::nullopt);

// An invocation with both outputs discarded.
process::Invocation quiet(std::string program, std::vector<std::string> args);

}  // namespace novra::speech
