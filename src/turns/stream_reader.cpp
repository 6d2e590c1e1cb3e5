/*
 * Reads a claude process's stream-json output from its stdout pipe with poll. Each complete line
 * goes to LineHandler, which emits the turn events and builds the StreamOutcome. A PipeReader
 * drains the error pipe alongside, under the same byte ceiling. Either pipe passing its ceiling
 * kills the whole process group, and so does a pipe still open when the grace after exit has run
 * out. When the loop ends, the exit status, the error output and the handler's outcome are merged;
 * the error output is consulted only when the run did not end well.
 */
#include "turns/stream_reader.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "model/json_reader.hpp"
#include "shell/helpers.hpp"
#include "turns/live_state.hpp"
#include "turns/session_ids.hpp"
#include "turns/text.hpp"

namespace novra::turns {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kTooMuchOutput = "Агент выдал слишком много текста — процесс остановлен";

// Gives a pointer into obj only when obj is an object and key exists with exactly the given type.
// Any other shape reads as absent, so callers never throw on unexpected JSON.
const json* member(const json& obj, const char* key, json::value_t type) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->type() != type) return nullptr;
  return &*it;
}

const json* string_member(const json& obj, const char* key) {
  return member(obj, key, json::value_t::string);
}

class LineHandler {
 public:
  LineHandler(const TurnEventTarget& target, std::string_view key, std::size_t limit)
      : target_(target), key_(key), limit_(limit) {}

  // False when the answer passed the ceiling.
  bool line(std::string_view raw) {
    // Blank lines, non-JSON, non-objects and lines without a string type are skipped. Only an
    // assistant line can stop the run.
    std::string trimmed = trim_text(raw);
    if (trimmed.empty()) return true;
    json v = model::parse_json_or_discarded(trimmed);
    if (v.is_discarded() || !v.is_object()) return true;
    const json* type = string_member(v, "type");
    if (!type) return true;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "assistant") return assistant(v);
    // Line types other than assistant, result and system are ignored.
    if (t == "result") result(v);
    if (t == "system") system(v);
    return true;
  }

  StreamOutcome& outcome() { return out_; }
  bool saw_result() const { return saw_result_; }

 private:
  bool assistant(const json& v) {
    const json* message = member(v, "message", json::value_t::object);
    const json* content = message ? member(*message, "content", json::value_t::array) : nullptr;
    if (!content) return true;
    for (const auto& element : *content) {
      const json* kind = string_member(element, "type");
      if (!kind) continue;
      if (*kind == "text") {
        const json* piece = string_member(element, "text");
        if (!piece || piece->get_ref<const std::string&>().empty()) continue;
        const std::string& p = piece->get_ref<const std::string&>();
        // Checked before appending, so the text never exceeds limit_: with a limit of 100 and 90
        // bytes held, a 20-byte piece stops the run and is never shown.
        if (out_.text.size() + p.size() > limit_) return false;
        // Composing is signalled once, on the first piece of text after the start or after the
        // last tool call.
        if (out_.text.empty()) emit_chat_tool_status(target_, "composing", std::nullopt);
        out_.text += p;
        emit_chat_delta(target_, p);
        live_turn_append(key_, target_.reqId, out_.text, p.size());
      } else if (*kind == "tool_use") {
        // Text streamed before a tool call is discarded, and the window and live state are
        // cleared. Only text after the last tool call remains as the answer.
        if (!out_.text.empty()) {
          out_.text.clear();
          emit_chat_reset(target_);
          live_turn_write(key_, target_.reqId, "");
        }
        const json* name = string_member(element, "name");
        std::string tool = name ? name->get<std::string>() : "tool";
        emit_chat_tool_status(target_, tool_phase(tool), tool);
      }
    }
    return true;
  }

  void result(const json& v) {
    saw_result_ = true;
    const json* is_error = member(v, "is_error", json::value_t::boolean);
    out_.isError = is_error ? is_error->get<bool>() : false;
    const json* session = string_member(v, "session_id");
    out_.sessionId = session ? std::optional<std::string>(session->get<std::string>()) : std::nullopt;
    auto field = [&](const char* key) {
      const json* value = string_member(v, key);
      return value ? value->get<std::string>() : std::string();
    };
    out_.resultText = field("result");
    out_.resultApiError = field("api_error");
    out_.resultError = field("error");
    // Streamed text wins over the result line's text; the result's own fields above are kept
    // either way.
    if (!out_.text.empty()) return;
    if (const json* text = string_member(v, "result")) {
      out_.text = text->get<std::string>();
      // Session loss is recognised here only on an error result whose text becomes the answer.
      if (out_.isError && is_session_lost_error(out_.text)) out_.sessionLost = true;
    }
  }

  void system(const json& v) {
    const json* subtype = string_member(v, "subtype");
    // Only system lines of subtype error are read. They can flag a lost session but never change
    // the text.
    if (!subtype || *subtype != "error") return;
    const json* error = member(v, "error", json::value_t::object);
    const json* message = error ? string_member(*error, "message") : nullptr;
    if (message && is_session_lost_error(message->get_ref<const std::string&>())) out_.sessionLost = true;
  }

  const TurnEventTarget& target_;
  std::string_view key_;
  std::size_t limit_;
  StreamOutcome out_;
  bool saw_result_ = false;
};

}  // namespace

std::string tool_phase(std::string_view tool_name) {
  // A lower-cased substring match over the groups in order, so the first matching group wins.
  // WebFetch gives web, but WebSearch gives reading, because search belongs to the reading group,
  // which is tried first. A name that matches nothing gives working.
  std::string name = lower_text(tool_name);
  struct Group {
    std::initializer_list<std::string_view> words;
    const char* phase;
  };
  static const Group groups[] = {
      {{"read", "glob", "grep", "search", "ls", "cat", "find"}, "reading"},
      {{"write", "edit", "notebook", "create", "mkdir", "str_replace"}, "writing_file"},
      {{"bash", "shell", "exec", "run", "command", "terminal"}, "command"},
      {{"web", "fetch", "http", "url", "browser", "curl"}, "web"},
      {{"task", "agent", "dispatch", "sub"}, "delegating"},
  };
  for (const auto& g : groups)
    for (auto w : g.words)
      if (contains(name, w)) return g.phase;
  return "working";
}

Result<StreamOutcome> read_claude_stream(process::Child& child, const TurnEventTarget& target,
                                         std::string_view history_key, StreamLimits limits) {
  int fd = child.stdout_fd();
  if (fd < 0) return fail("Нет stdout у процесса");
  const int pid = child.pid();
  // Kills the whole process group whose id is the child's pid, which reaches grandchildren that
  // still hold the pipes.
  auto end_group = [pid] { ::kill(-pid, SIGKILL); };

  process::PipeReader err_reader(child.stderr_fd(), limits.output_limit);
  err_reader.on_overflow(end_group);

  LineHandler handler(target, history_key, limits.output_limit);
  std::string pending;
  bool read_failed = false;  // from here on the output is drained and dropped
  bool overflow = false;
  std::optional<Clock::time_point> grace_end;  // set once the process has ended
  std::optional<process::Exit> exit;
  char buf[8192];

  while (true) {
    if (!exit) {
      // A zero timeout only asks whether the child has ended, without blocking the read loop.
      auto w = child.wait_for(std::chrono::milliseconds(0));
      if (!w) {
        // Nothing tells whether it still runs: end it rather than wait blind.
        child.terminate();
        exit = process::Exit{-1, 0};
      } else if (*w) {
        exit = **w;
      }
      // Set only once, because this block runs only while exit is unknown.
      if (exit) grace_end = Clock::now() + limits.pipe_grace;
    }
    // The loop wakes at least every 250 ms to check on the child; during the grace it also wakes
    // no later than the grace's end.
    int wait_ms = 250;
    if (grace_end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*grace_end - Clock::now()).count();
      if (left <= 0) {
        end_group();  // a grandchild still holds the pipe
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 250));
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0) {
      // A poll interrupted by a signal is retried; any other poll error ends reading.
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of output (or a failed read, treated alike)
    // After bad UTF-8 the bytes are still read, so the writer never blocks on a full pipe, but
    // they are dropped.
    if (read_failed) continue;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    while (true) {
      auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      // The view points into pending and is used before pending is changed below.
      std::string_view line(pending.data() + start, nl - start);
      start = nl + 1;
      if (!is_valid_utf8(line)) {
        read_failed = true;
        break;
      }
      if (!handler.line(line)) {
        overflow = true;
        break;
      }
    }
    // Normally only consumed lines are erased, which keeps a partial last line; after a stop
    // everything is dropped.
    pending.erase(0, read_failed || overflow ? pending.size() : start);
    // One unfinished line larger than the ceiling also counts as overflow, e.g. 1200 bytes without
    // a newline under a limit of 1000.
    if (!read_failed && pending.size() > limits.output_limit) overflow = true;
    if (overflow) {
      end_group();
      break;
    }
  }
  // A final line without a trailing newline reaches the handler only if nothing went wrong before
  // and it is valid UTF-8.
  if (!read_failed && !overflow && !pending.empty() && is_valid_utf8(pending) && !handler.line(pending))
    overflow = true;

  if (!exit) {
    // A blocking wait, now that the pipe has closed; an unknown status becomes exit code -1.
    auto w = child.wait();
    exit = w ? *w : process::Exit{-1, 0};
  }
  // Waits for the error reader no longer than the grace. Past it, the group is killed and the
  // reader stopped before its text is taken.
  if (!err_reader.join_until(Clock::now() + limits.pipe_grace)) {
    end_group();
    err_reader.stop();
  }
  std::string err_text = trim_text(lossy_utf8(err_reader.take()));
  overflow = overflow || err_reader.overflowed();

  StreamOutcome out = std::move(handler.outcome());
  out.exitCode = exit->exit_code;
  out.errorOutput = err_text;
  // On overflow the partial answer and the result fields give way to one fixed error text; the
  // session id stays.
  if (overflow) {
    out.text = kTooMuchOutput;
    out.isError = true;
    out.sessionLost = false;
    out.resultText.clear();
    out.resultApiError.clear();
    out.resultError.clear();
    return out;
  }
  bool failed = exit->exit_code != 0;
  // A run is judged by its exit status and its result line: beside a run
  // that ended well, the error output (a remote shell's locale warning, say)
  // is neither a failure nor the answer, also when the answer is empty.
  bool ended_well = !failed && handler.saw_result() && !out.isError;
  if (!err_text.empty() && !ended_well) {
    // Error output that matches a lost session marks it only after a failed exit. Otherwise the
    // error output becomes the answer, cut to 400 characters, and only when nothing else was said:
    // exit 1 with stderr boom and no text gives boom as an error.
    if (failed && is_session_lost_error(err_text)) {
      out.sessionLost = true;
    } else if (out.text.empty()) {
      out.text = first_chars(err_text, 400);
      out.isError = true;
    }
  }
  // A run that failed and said nothing at all is still a failure.
  if (failed && out.text.empty() && !handler.saw_result() && !out.sessionLost) {
    // For example, exit code 1 with no result line, no streamed text and empty error output ends
    // here, with code 1 in the message.
    out.text = "claude завершился с ошибкой: код " + std::to_string(exit->exit_code);
    out.isError = true;
  }
  return out;
}

}  // namespace novra::turns
