// Child processes: start a program with an explicit argument list and
// environment, collect what it prints, and never leave it behind.
//
// What a caller can rely on:
// - The program gets exactly the argv and environment given; nothing goes
//   through a shell. Standard input is /dev/null unless the caller asks for
//   the parent's or for a pipe, so a child never steals the terminal or waits
//   for keyboard input.
// - Every descriptor we create is close-on-exec: children never inherit
//   another child's pipes.
// - The child leads a process group of its own; a time-out or `kill()` ends
//   the whole group (a shell script and what it started), not only the
//   direct child.
// - `run()` drains standard output and standard error on two reader threads
//   while the child runs, so a chatty child never blocks on a full pipe.
//   When it returns, the child has been reaped and both readers have ended;
//   only a grandchild that left the process group can outlive it.
// - Output held in memory is bounded (`Invocation::output_limit` per stream): a
//   child that writes more is ended and the run fails, instead of the
//   application running out of memory.
// - Ending a child on a time-out asks its group politely first (SIGTERM),
//   then forces it (SIGKILL) after a short grace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace novra::process {

enum class Stdin {
  null,     // /dev/null (the default)
  inherit,  // the parent's standard input
  pipe,     // a pipe the caller writes to (`Child::stdin_fd`)
};

// The default ceiling of one output stream held in memory.
inline constexpr std::size_t kDefaultOutputLimit = 64u * 1024u * 1024u;
// How long the output readers may go on after the child ended (a
// grandchild holding the pipes), before its group is ended.
inline constexpr std::chrono::milliseconds kReaderGrace{2000};
// How long a group asked to end with SIGTERM has before SIGKILL.
inline constexpr std::chrono::milliseconds kTerminateGrace{1500};

// What to start.
struct Invocation {
  // A path, or a bare name looked up on PATH (the PATH of `env` when given).
  std::string program;
  // Arguments after argv[0]; argv[0] is `program`.
  std::vector<std::string> args;
  // The whole environment as "KEY=value" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // Working folder; empty keeps ours.
  std::string cwd;
  Stdin stdin_mode = Stdin::null;
  // Capture standard output / error through pipes; otherwise they go to
  // /dev/null.
  bool capture_stdout = true;
  bool capture_stderr = true;
  // Most bytes `run()` keeps of each output stream.
  std::size_t output_limit = kDefaultOutputLimit;
  // When set (a descriptor of ours, e.g. a log opened for appending), both
  // standard output and standard error go to it instead; the capture flags
  // are then ignored. The caller keeps and closes it.
  int output_fd = -1;
  // The child is killed (SIGKILL) when the thread that started it ends:
  // long-lived helpers that must not outlive the application even when it
  // crashes. Start such children only from a thread that lives as long as
  // they should.
  bool end_with_parent = false;
};

// Our environment with some variables set (a value) or removed (nullopt),
// as "KEY=value" entries ready for `Invocation::env`. Engine-only variables
// are left out.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes);

// Sets a variable that only the web engine's helper processes are meant to
// see: they inherit this process's environment, and there is no other way
// to reach them. Every child started through this layer, and every
// environment built by `environment_with` or `child_environment`, goes
// without it. Call before any thread starts; a variable the user already
// set is left alone, theirs to pass on.
void set_engine_only_variable(const std::string& name, const std::string& value);

// Adds the folder where a user installs programs without root
// ($HOME/.local/bin: npm's user prefix puts the assistant there) to the end
// of PATH when the folder exists and PATH does not name it yet. Debian's
// login shell adds it only when it existed at login, so a desktop session
// older than the install would not find programs there, nor would the
// scripts and tmux sessions this process starts. An unset or empty PATH is
// left alone. Call before any thread starts.
void add_user_programs_to_path();

// This process's environment without the engine-only variables, for a child
// started some other way (a desktop opener, a restart of this program).
std::vector<std::string> child_environment();

// Why a child could not be run to its end.
struct Failure {
  enum class Kind {
    start,    // the program could not be started (`error` is the errno)
    wait,     // asking whether it ended failed (`error` is the errno)
    timeout,  // the time limit passed; the child was killed
    output_limit,  // an output stream passed Invocation::output_limit; the child was killed
  };
  Kind kind;
  int error = 0;
  // The system's text for `error` (empty for a time-out).
  std::string message;
  // True for a start failure because the program does not exist.
  bool not_found() const;
};

// How a child ended.
struct Exit {
  // The exit status, or 128 + signal number when a signal ended it (as a
  // shell reports it).
  int exit_code = 0;
  // The signal that ended it, 0 when it exited.
  int signal = 0;
};

// How a child ended and what it printed.
struct Output : Exit {
  std::string out;
  std::string err;
};

// A started child. Move-only; destroying a Child that is still running kills
// its process group and reaps it.
class Child {
 public:
  static std::expected<Child, Failure> start(const Invocation& plan);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  // Pipe ends owned by the Child (-1 when not captured). A caller may read
  // them itself (a streamed reply) or hand them to `collect()`.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  int stdin_fd() const { return in_fd_; }
  // Closes our end of the child's standard input (it then sees end of file).
  void close_stdin();

  // Waits up to `limit` for the child to end. nullopt: still running.
  // A failure of the system call is a Failure of kind wait.
  std::expected<std::optional<Exit>, Failure> wait_for(
      std::chrono::milliseconds limit);
  // Waits without limit.
  std::expected<Exit, Failure> wait();
  // Sends SIGKILL to the child's process group (no effect once reaped).
  void kill();
  // Sends SIGTERM to the child's process group, waits up to `grace` for the
  // child to end, then sends SIGKILL to the group and reaps the child.
  void terminate(std::chrono::milliseconds grace = kTerminateGrace);
  bool running() const { return pid_ > 0 && !reaped_; }

 private:
  Child() = default;
  static Child finish_start(int pid, int out[2], int err[2], int in[2]);
  void release();
  int pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Reads one pipe to its end on a thread of its own, keeping at most `limit`
// bytes (what comes after is read and dropped, and `overflowed()` tells).
// `stop()` makes it give up early (a grandchild still holding the pipe);
// what it read so far stays. Does not own the descriptor.
class PipeReader {
 public:
  explicit PipeReader(int fd, std::size_t limit = kDefaultOutputLimit);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  void stop();
  void join();
  // Waits until end of file or `deadline`; true when the pipe reached its end.
  bool join_until(std::chrono::steady_clock::time_point deadline);
  // Whether more than `limit` bytes came; `notify` (when set) is called once
  // from the reader thread at that moment.
  bool overflowed() const;
  void on_overflow(std::function<void()> notify);
  std::string take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs a child to its end: writes `input` (when given; `plan.stdin_mode` is
// then taken as a pipe) and closes its standard input, drains both outputs,
// and waits at most `limit`. On a time-out the process group is ended
// (SIGTERM, then SIGKILL) and what was read is dropped; so it is when an
// output passes `plan.output_limit`. A child that ended while a grandchild
// still holds its output pipes open is waited for only kReaderGrace more
// (never past the limit): the group is killed then and the output read so
// far is returned.
std::expected<Output, Failure> run(Invocation plan, std::chrono::milliseconds limit,
                                   std::optional<std::string> input = std::nullopt);

// Looks a bare program name up on PATH ("" when it is not there); a name
// with a "/" is returned as it is.
std::string find_program(const std::string& name);

}  // namespace novra::process
