// Starting the `claude` command-line assistant for a turn: where the program
// is, the identity line every local start adds to the system prompt, and the
// streamed start (stream-json output read line by line by the runner).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "shell/process.hpp"
#include "turns/records.hpp"
#include "turns/turn_keys.hpp"

namespace novra::turns {

extern const char* const kIdentityLine;

// The `claude` program: found on PATH, else in the usual per-user install
// folders (~/.local/bin, ~/.npm-global/bin, ~/.bun/bin, ~/.claude/local),
// else the bare name. Looked up afresh on every call; never fails.
std::string find_claude_cli();

// The answer of a turn whose `claude` program does not exist, the same on
// every road (streamed or one-shot, here or on another machine): "Claude CLI
// не найден ('{}') — установите claude или проверьте PATH" with the program
// as it was started. It is a whole sentence the user acts on, so the
// streamed road gives it without its start-error prefix.
std::string missing_claude_text(std::string_view program);
bool is_missing_claude_text(std::string_view text);

// Where the assistant of a turn runs: on this computer, or on the agent's
// machine over ssh. The advice of a refusal differs.
enum class AssistantPlace { here, remote };

// What the assistant said of a failed turn in its own words, apart from the
// agent's reply: the fields of its result line (empty when absent) and its
// error output. A reply may quote anything, so it is never among them.
struct AssistantOwnWords {
  std::string result;       // the result line's "result"
  std::string apiError;     // its "api_error" ("no_credential": not signed in)
  std::string error;        // its "error" ("authentication_failed")
  std::string errorOutput;  // its standard error
};

// The kind of a refusal's error text, at its very start: the window tells
// the failure by it and shows the text without it; a text sent anywhere
// else (to a phone) goes without it.
inline constexpr std::string_view kAssistantRefusedMark = "ASSISTANT_REFUSED:";
std::string_view without_refusal_mark(std::string_view text);

// A turn the assistant refused before it began, marked with
// kAssistantRefusedMark and told in words the user can act on, followed on
// its own line by the assistant's own line (kept, since it is what a search
// or a support request needs):
// - run as root, where it refuses --dangerously-skip-permissions that every
//   turn gives it ("… cannot be used with root/sudo privileges …");
// - not signed in: the result line's "api_error" "no_credential" or "error"
//   "authentication_failed", else its words ("Not logged in · Please run
//   /login"; "/login" means nothing outside its own terminal session). The
//   advice names the agent's folder, whose sign-in it uses.
// The words count in the result text or, after it, in the error output.
// None for any other failure.
std::optional<std::string> assistant_refusal_text(const AssistantOwnWords& own, AssistantPlace place,
                                                  std::string_view config_dir);

// The text unchanged when `verbatim`; else the identity line alone for an
// empty text, or the text, a blank line and the identity line.
std::string identity_prompt_line(std::string_view text, bool verbatim);

struct StreamingProcess {
  process::Child child;
  HeldTurnKey key;
};

// Starts `claude` for one streamed turn of a "local" agent. Its standard
// input is /dev/null, standard output and error are pipes. The prompt goes
// after "--", so a prompt that begins with "-" is never read as an option.
Result<StreamingProcess> spawn_claude_streaming(const Agent& agent, std::string_view prompt,
                                                const std::optional<std::string>& session_id);

}  // namespace novra::turns
