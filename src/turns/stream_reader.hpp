// Reading a streamed `claude` run: its stream-json lines become the turn's
// events ("composing", tool phases, text pieces, resets) and live state;
// when the process has ended the runner gets one StreamOutcome.
//
// What the runner can rely on:
// - Events go out on the calling thread, in the order of the lines.
// - The reader never hangs on a grandchild that keeps the pipes open: once
//   the process has ended, the pipes get a short grace, then the group is
//   ended.
// - After a line that cannot be read (not UTF-8) the rest of the output is
//   drained and dropped, so the process never blocks on a full pipe.
// - Output held in memory is bounded; past the ceiling the process is
//   ended and the turn fails.
// - A process that failed (non-zero exit) without a result line and without
//   streamed text is an error, never an empty answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "shell/process.hpp"
#include "turns/turn_events.hpp"

namespace novra::turns {

struct StreamOutcome {
  std::string text;
  std::optional<std::string> sessionId;
  bool isError = false;
  bool sessionLost = false;
  // How the process ended (-1 when that is unknown) and its error output,
  // trimmed, for a caller that tells its causes apart.
  int exitCode = 0;
  std::string errorOutput;
  // The last result line's own fields, whatever text was streamed before it
  // (empty when absent): its "result", "api_error" and "error".
  std::string resultText;
  std::string resultApiError;
  std::string resultError;
};

// The phase word of a tool name ("reading", "writing_file", "command",
// "web", "delegating", "working").
std::string tool_phase(std::string_view tool_name);

struct StreamLimits {
  std::size_t output_limit = process::kDefaultOutputLimit;  // per stream
  std::chrono::milliseconds pipe_grace = process::kReaderGrace;
};

// Fails with "Нет stdout у процесса" when the child has no output pipe.
Result<StreamOutcome> read_claude_stream(process::Child& child, const TurnEventTarget& target,
                                         std::string_view history_key, StreamLimits limits = {});

}  // namespace novra::turns
