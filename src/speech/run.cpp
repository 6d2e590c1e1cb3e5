/*
 * Runs a speech program to its end. run_to_end starts the child, puts a bounded reader on each
 * captured output, feeds the optional input, waits for the exit and then joins the readers within
 * a grace period. quiet builds an invocation with both outputs discarded.
 */
#include "speech/run.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "shell/helpers.hpp"

namespace novra::speech {

namespace {

// Short outputs only (a duration); more is read and dropped.
constexpr std::size_t kKeptOutput = 64 * 1024;

void write_all(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte or failed write ends the loop silently; only EINTR is retried, and a partial
    // write resumes after the bytes already taken.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

process::Invocation quiet(std::string program, std::vector<std::string> args) {
  process::Invocation plan;
  plan.program = std::move(program);
  plan.args = std::move(args);
  plan.capture_stdout = false;
  plan.capture_stderr = false;
  return plan;
}

std::expected<Ran, RunFailure> run_to_end(process::Invocation plan,
                                          const std::optional<std::string>& input) {
  // Standard input becomes a pipe only when there is input to send.
  if (input) plan.stdin_mode = process::Stdin::pipe;
  auto started = process::Child::start(plan);
  if (!started) return std::unexpected(RunFailure{RunFailure::Kind::start, os_error_text(started.error().error)});
  process::Child child = std::move(*started);

  std::optional<process::PipeReader> out;
  std::optional<process::PipeReader> err;
  // The readers start before any input is written, so a program that prints while it reads cannot
  // fill its output pipe and stall both sides.
  if (child.stdout_fd() >= 0) out.emplace(child.stdout_fd(), kKeptOutput);
  if (child.stderr_fd() >= 0) err.emplace(child.stderr_fd(), kKeptOutput);
  if (input) write_all(child.stdin_fd(), *input);
  child.close_stdin();

  auto waited = child.wait();
  // A grandchild that kept the pipes open must not hold us: the program
  // itself has ended.
  auto grace_end = std::chrono::steady_clock::now() + process::kReaderGrace;
  // Both readers share one deadline. A reader still busy when it passes is stopped, and it is
  // joined either way.
  for (auto* reader : {&out, &err}) {
    if (!*reader) continue;
    if (!(*reader)->join_until(grace_end)) (*reader)->stop();
    (*reader)->join();
  }
  // The readers are joined even when waiting failed, so none outlives this call. Standard error is
  // drained but never returned.
  if (!waited) return std::unexpected(RunFailure{RunFailure::Kind::wait, os_error_text(waited.error().error)});
  Ran ran;
  ran.exit_code = waited->exit_code;
  ran.signal = waited->signal;
  if (out) ran.out = out->take();
  return ran;
}

}  // namespace novra::speech
