/*
 * Starts child processes and watches them until they end. Child::start resolves the program on
 * PATH, makes close-on-exec pipes and builds argv and the environment. It launches with
 * posix_spawn, or with fork and exec plus a parent-death signal when the child must die with its
 * starting thread; finish_start keeps the parent's pipe ends. Each child leads its own process
 * group, so signals go to the negative pid. run joins the pieces: two PipeReader threads drain the
 * outputs under a byte ceiling, the wait is bounded by a deadline, and lingering readers get
 * kReaderGrace before the group is killed.
 */
#include "shell/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "shell/helpers.hpp"

// The live process environment: passed to a child when neither the plan nor the engine-only filter
// calls for a built one, and scanned by environment_with.
extern char** environ;

namespace novra::process {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int e) { return std::strerror(e); }

Failure failure(Failure::Kind kind, int e) {
  return Failure{kind, e, errno_text(e)};
}

// Resets the descriptor to -1, so a second call never closes a number the system has since reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write to a pipe whose reader is gone must come back as EPIPE, not end
// the whole application. Children get the default action back (see start).
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Matches only the exact key followed by '=': for key PATH, "PATHX=1" and a bare "PATH" are
// skipped and "PATH=/bin" gives "/bin". The first match wins, and a missing key gives an empty
// string.
std::string env_value(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env) {
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=')
      return e.substr(key.size() + 1);
  }
  return {};
}

bool is_executable_file(const std::string& path) {
  // access alone would accept a directory with its search bit set, hence the regular-file check.
  return ::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path);
}

std::string find_on_path(const std::string& name, const std::string& path_var) {
  if (name.empty()) return {};
  // Any slash makes the name a path, relative or absolute, returned without checking it; a bad
  // path then fails at the spawn.
  if (name.find('/') != std::string::npos) return name;
  std::string_view rest = path_var;
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current folder, so "/bin::/usr/bin" searches /bin, then .,
    // then /usr/bin.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

// Gives -1 when the system has no pidfd_open; wait_for then sleeps in steps of at most 50 ms
// instead of polling the descriptor.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// Example: a child killed by SIGKILL (9) gets signal 9 and exit_code 137. A status that is neither
// an exit nor a signal leaves both fields 0.
Exit exit_from_status(int status) {
  Exit e;
  if (WIFEXITED(status)) {
    e.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
    e.exit_code = 128 + e.signal;
  }
  return e;
}

// fork + exec for a child that must die with the thread that started it:
// posix_spawn cannot set the parent-death signal. Between fork and exec only
// async-signal-safe calls run; everything is prepared before the fork. An
// exec failure comes back through a close-on-exec pipe.
int spawn_bound_to_thread(const Invocation& plan, const std::string& path, char** argv, char** envp,
                          int stdin_pipe, int out_fd, int err_fd, pid_t* pid_out) {
  // The report pipe carries the child's errno when setup or exec fails. Its write end closes on a
  // successful exec, so the parent's read then returns 0 bytes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Taken before the fork, so the child can tell whether it has already been handed to another
  // parent.
  const pid_t parent = ::getpid();
  const char* cwd = plan.cwd.empty() ? nullptr : plan.cwd.c_str();
  const Stdin mode = plan.stdin_mode;
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    auto die = [&](int e) {
      [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    // PR_SET_PDEATHSIG fires when the thread that forked ends, not only when the whole process
    // does.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
    // The parent may have gone before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Dispositions the parent set, such as the ignored SIGPIPE, would survive exec; every signal
    // is reset to its default. The calls for SIGKILL and SIGSTOP fail and are ignored.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in_fd = -1;
    // With Stdin::inherit, descriptor 0 stays the parent's.
    if (mode == Stdin::pipe) in_fd = stdin_pipe;
    else if (mode == Stdin::null) in_fd = ::open("/dev/null", O_RDONLY);
    // /dev/null is opened only when stdout or stderr has no descriptor of its own.
    int null_out = (out_fd < 0 || err_fd < 0) ? ::open("/dev/null", O_WRONLY) : -1;
    if (in_fd >= 0 && ::dup2(in_fd, 0) < 0) die(errno);
    if (::dup2(out_fd >= 0 ? out_fd : null_out, 1) < 0) die(errno);
    if (::dup2(err_fd >= 0 ? err_fd : null_out, 2) < 0) die(errno);
    if (cwd && ::chdir(cwd) != 0) die(errno);
    ::execve(path.c_str(), argv, envp);
    die(errno);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    // The loop retries on EINTR; 0 bytes means exec succeeded and closed the pipe.
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A full errno means the child failed before or in exec and exited with 127; it is reaped here
  // so it leaves no zombie.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return child_errno;
  }
  // Also set from our side, so a signal to the group never races the
  // child's own setpgid.
  ::setpgid(pid, pid);
  *pid_out = pid;
  return 0;
}

}  // namespace

// Shared by the owner and the reader thread. fd and data belong to the thread until it is joined,
// done and notify are guarded by mu, and overflowed is atomic.
struct PipeReader::State {
  int fd;
  std::size_t limit;
  // A self-pipe: the byte that stop() writes wakes poll, so the loop can end while the watched
  // pipe is still open.
  int wake[2] = {-1, -1};
  std::string data;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> overflowed{false};
  std::function<void()> notify;

  void loop() {
    char buf[65536];
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // Without a wake pipe, only the data pipe is polled; the loop then ends only at end of file
      // or on an error.
      int n = ::poll(fds, wake[0] >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake check comes first, so a stop wins over pending data, which stays unread in the
      // pipe.
      if (wake[0] >= 0 && (fds[1].revents & POLLIN)) break;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Example: with limit 10, 8 bytes held and 5 arriving, room is 2. Two bytes are kept,
        // three are dropped, and overflowed turns true.
        std::size_t room = limit > data.size() ? limit - data.size() : 0;
        data.append(buf, std::min(room, static_cast<size_t>(got)));
        // exchange makes the callback fire only on the first overflow. It is copied under mu and
        // called outside it, so on_overflow on another thread never waits for the callback to
        // finish.
        if (static_cast<size_t>(got) > room && !overflowed.exchange(true)) {
          std::function<void()> f;
          {
            std::lock_guard lock(mu);
            f = notify;
          }
          if (f) f();
        }
      }
    }
    // done is set under mu, which is what join_until's predicate waits on.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
};

PipeReader::PipeReader(int fd, std::size_t limit) : state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->limit = limit;
  // Without a descriptor there is nothing to read: the reader counts as finished and no thread
  // starts.
  if (fd < 0) {
    state_->done = true;
    return;
  }
  // On failure both ends become -1, so stop() does nothing and the thread relies on end of file.
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) state_->wake[0] = state_->wake[1] = -1;
  State* s = state_.get();
  // The thread gets the raw State pointer. The State outlives the thread because the destructor
  // joins before state_ is freed.
  state_->thread = std::thread([s] { s->loop(); });
}

// stop comes before join; otherwise a grandchild holding the pipe would keep the destructor
// waiting.
PipeReader::~PipeReader() {
  stop();
  join();
  close_fd(state_->wake[0]);
  close_fd(state_->wake[1]);
}

void PipeReader::stop() {
  if (state_->wake[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(state_->wake[1], &c, 1);
  }
}

void PipeReader::join() {
  if (state_->thread.joinable()) state_->thread.join();
}

// A timeout does not stop the thread; the caller decides whether to call stop() and then join().
bool PipeReader::join_until(Clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  bool done = state_->cv.wait_until(lock, deadline, [this] { return state_->done; });
  lock.unlock();
  if (done) join();
  return done;
}

bool PipeReader::overflowed() const { return state_->overflowed.load(); }

void PipeReader::on_overflow(std::function<void()> notify) {
  std::lock_guard lock(state_->mu);
  state_->notify = std::move(notify);
}

// Joins first, so data is no longer being appended when it is moved out.
std::string PipeReader::take() {
  join();
  return std::move(state_->data);
}

bool Failure::not_found() const { return kind == Kind::start && error == ENOENT; }

namespace {
// Written once before any thread starts, read-only afterwards.
std::vector<std::string>& engine_only() {
  static std::vector<std::string> names;
  return names;
}
// A linear scan of the names recorded by set_engine_only_variable.
bool is_engine_only(std::string_view key) {
  for (const auto& n : engine_only())
    if (n == key) return true;
  return false;
}
}  // namespace

void set_engine_only_variable(const std::string& name, const std::string& value) {
  // A variable already set is neither overwritten nor recorded, so children go on receiving the
  // user's own value.
  if (std::getenv(name.c_str())) return;
  ::setenv(name.c_str(), value.c_str(), 1);
  // Only names recorded here are filtered out by environment_with and Child::start.
  engine_only().push_back(name);
}

std::vector<std::string> child_environment() { return environment_with({}); }

void add_user_programs_to_path() {
  const char* path = std::getenv("PATH");
  const std::filesystem::path home = novra::os_profile_dir();
  if (!path || !*path || home.empty()) return;
  const std::filesystem::path folder = home / ".local" / "bin";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return;
  const std::string wanted = folder.string();
  std::string_view rest = path;
  // Example: with home /h, the PATH /usr/bin:/h/.local/bin/ already names the folder once the
  // trailing slash is trimmed, so nothing changes; a PATH of /usr/bin becomes
  // /usr/bin:/h/.local/bin.
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    while (entry.size() > 1 && entry.ends_with('/')) entry.remove_suffix(1);
    if (entry == wanted) return;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  ::setenv("PATH", (std::string(path) + ":" + wanted).c_str(), 1);
}

// Drops every entry whose key is changed or engine-only, then appends each change that has a
// value, in key order; a nullopt change only removes. An entry without '=' uses its whole text as
// the key.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string key = entry.substr(0, eq);
    if (changes.contains(key) || is_engine_only(key)) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [key, value] : changes)
    if (value) env.push_back(key + "=" + *value);
  return env;
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // With PATH unset, the search uses /usr/bin:/bin. An empty PATH is searched as it is, and its
  // single empty entry means the current folder.
  return find_on_path(name, path ? path : "/usr/bin:/bin");
}

std::expected<Child, Failure> Child::start(const Invocation& plan) {
  ignore_sigpipe_once();
  std::string path_var;
  if (plan.env) {
    path_var = env_value(*plan.env, "PATH");
  } else {
    const char* p = std::getenv("PATH");
    path_var = p ? p : "";
  }
  // A missing or empty PATH falls back to /usr/bin:/bin here, including a plan environment that
  // has no PATH.
  if (path_var.empty()) path_var = "/usr/bin:/bin";
  std::string path = find_on_path(plan.program, path_var);
  // Reported as ENOENT, which Failure::not_found recognises.
  if (path.empty()) return std::unexpected(failure(Failure::Kind::start, ENOENT));

  // output_fd overrides both capture flags: when it is set, no output pipes are made and both
  // streams go to that descriptor.
  const bool to_fd = plan.output_fd >= 0;
  const bool capture_out = plan.capture_stdout && !to_fd;
  const bool capture_err = plan.capture_stderr && !to_fd;
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  // close_fd skips -1 entries, so close_all fits whatever pipes were made before a failure.
  auto close_all = [&] {
    for (int* p : {out, err, in}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Evaluation stops at the first pipe that fails, and close_all releases any pair made before it.
  if ((capture_out && ::pipe2(out, O_CLOEXEC) != 0) ||
      (capture_err && ::pipe2(err, O_CLOEXEC) != 0) ||
      (plan.stdin_mode == Stdin::pipe && ::pipe2(in, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return std::unexpected(failure(Failure::Kind::start, e));
  }

  std::vector<char*> argv;
  // The entries point into the plan's strings, which live until the spawn returns.
  argv.push_back(const_cast<char*>(plan.program.c_str()));
  for (const auto& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Without an environment of its own the child gets ours, less what only
  // the web engine is meant to see.
  std::vector<std::string> inherited;
  // When the plan has no environment and no engine-only variable exists, no list is built and
  // environ is passed unchanged.
  if (!plan.env && !engine_only().empty()) inherited = child_environment();
  const std::vector<std::string>* env_entries =
      plan.env ? &*plan.env : (engine_only().empty() ? nullptr : &inherited);
  std::vector<char*> envp;
  if (env_entries) {
    for (const auto& e : *env_entries) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  if (plan.end_with_parent) {
    // in[0] is -1 unless stdin is a pipe. Without capture, out and err fall back to output_fd;
    // when that is -1 too, the child opens /dev/null.
    int rc = spawn_bound_to_thread(plan, path, argv.data(), env_entries ? envp.data() : environ, in[0],
                                   capture_out ? out[1] : plan.output_fd, capture_err ? err[1] : plan.output_fd,
                                   &pid);
    if (rc != 0) {
      close_all();
      return std::unexpected(failure(Failure::Kind::start, rc));
    }
    return finish_start(pid, out, err, in);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (plan.stdin_mode) {
    case Stdin::null:
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Stdin::inherit:
      break;
    case Stdin::pipe:
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      break;
  }
  if (capture_out)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else if (to_fd)
    posix_spawn_file_actions_adddup2(&actions, plan.output_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (capture_err)
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  else if (to_fd)
    posix_spawn_file_actions_adddup2(&actions, plan.output_fd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!plan.cwd.empty())
    posix_spawn_file_actions_addchdir_np(&actions, plan.cwd.c_str());

  // The full SETSIGDEF set resets every signal, including the SIGPIPE ignored above, to its
  // default in the child. The empty mask unblocks all signals, and pgroup 0 makes the child lead
  // its own group.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);

  // posix_spawn returns its error number instead of setting errno, so rc itself is reported.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                         env_entries ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return std::unexpected(failure(Failure::Kind::start, rc));
  }

  return finish_start(pid, out, err, in);
}

// Closes the child's ends in the parent: the parent's copies would otherwise keep the pipes open,
// so readers would never reach end of file and the child's stdin would never end. pidfd_ may be
// -1.
Child Child::finish_start(int pid, int out[2], int err[2], int in[2]) {
  Child child;
  child.pid_ = pid;
  child.pidfd_ = open_pidfd(pid);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(in[0]);
  child.out_fd_ = out[0];
  child.err_fd_ = err[0];
  child.in_fd_ = in[1];
  return child;
}

// Delegates to move assignment; with the members at their -1 defaults, the release inside does
// nothing.
Child::Child(Child&& o) noexcept { *this = std::move(o); }

// release() first ends and reaps whatever this object held; the source is left with pid -1, so its
// destructor does nothing.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    in_fd_ = std::exchange(o.in_fd_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    status_ = o.status_;
  }
  return *this;
}

Child::~Child() { release(); }

// A running child is killed and reaped with a blocking wait; a reaped or moved-from one only has
// its descriptors closed.
void Child::release() {
  if (running()) {
    kill();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  close_fd(pidfd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(in_fd_);
  pid_ = -1;
}

void Child::close_stdin() { close_fd(in_fd_); }

void Child::kill() {
  // The negative pid addresses the whole group the child leads.
  if (running()) ::kill(-pid_, SIGKILL);
}

void Child::terminate(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(-pid_, SIGTERM);
  auto ended = wait_for(grace);
  // The group goes too: a grandchild that ignored SIGTERM, or that lives on
  // after its parent ended, must not keep pipes or the agent's work going.
  ::kill(-pid_, SIGKILL);
  // Reaps only when wait_for did not: on a timeout or a failed wait.
  if (!ended || !*ended) (void)wait();
}

std::expected<std::optional<Exit>, Failure> Child::wait_for(std::chrono::milliseconds limit) {
  // A pid of 0 or less means the Child was moved from or released; this is reported as ECHILD.
  if (pid_ <= 0) return std::unexpected(failure(Failure::Kind::wait, ECHILD));
  // Once the child is reaped, the stored status answers every later call.
  if (reaped_) return exit_from_status(status_);
  auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(Failure::Kind::wait, errno));
    }
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      return exit_from_status(status);
    }
    auto now = Clock::now();
    // A limit of 0 still makes one WNOHANG check before returning nullopt.
    if (now >= deadline) return std::optional<Exit>{};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (pidfd_ >= 0) {
      // Wake the moment the child ends instead of polling on a timer.
      pollfd p{pidfd_, POLLIN, 0};
      // One millisecond more than the time left keeps poll from waking just before the deadline,
      // and the cap keeps the value within int. A readable pidfd only ends the poll; the next
      // waitpid collects the status.
      int ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
      if (::poll(&p, 1, ms) < 0 && errno != EINTR)
        return std::unexpected(failure(Failure::Kind::wait, errno));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
    }
  }
}

// Waits in 24-hour slices, because wait_for needs a finite limit; only an exit or a failure leaves
// the loop.
std::expected<Exit, Failure> Child::wait() {
  while (true) {
    auto r = wait_for(std::chrono::hours(24));
    if (!r) return std::unexpected(r.error());
    if (*r) return **r;
  }
}

std::expected<Output, Failure> run(Invocation plan, std::chrono::milliseconds limit,
                                   std::optional<std::string> input) {
  // Given input forces a pipe whatever the plan said; the plan is taken by value, so this change
  // stays local.
  if (input) plan.stdin_mode = Stdin::pipe;
  auto started = Child::start(plan);
  if (!started) return std::unexpected(started.error());
  Child child = std::move(*started);
  const auto deadline = Clock::now() + limit;

  // The readers start before any input is written, so neither output pipe can fill and block the
  // child while it reads.
  PipeReader out_reader(child.stdout_fd(), plan.output_limit);
  PipeReader err_reader(child.stderr_fd(), plan.output_limit);
  // A child past its output ceiling is ended at once; the wait below then
  // returns and the run fails.
  int pid = child.pid();
  // Captures the pid by value: the callback runs on a reader thread and does not touch the Child.
  auto end_group = [pid] { ::kill(-pid, SIGKILL); };
  out_reader.on_overflow(end_group);
  err_reader.on_overflow(end_group);
  if (input) {
    // Short inputs only (a token, a prompt): a child that does not read them
    // gets EPIPE or a closed pipe, which is not our failure.
    const char* p = input->data();
    size_t left = input->size();
    while (left > 0) {
      ssize_t n = ::write(child.stdin_fd(), p, left);
      if (n < 0 && errno == EINTR) continue;
      // A closed pipe (EPIPE, since SIGPIPE is ignored) or a zero-byte write ends the writing
      // early.
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  child.close_stdin();

  auto now = Clock::now();
  // A deadline that has already passed still gets one non-blocking check.
  auto waited = child.wait_for(
      deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                     : std::chrono::milliseconds(0));
  // terminate reaps the child, and the stopped readers are joined by their destructors when run
  // returns.
  if (!waited || !*waited) {
    child.terminate();
    out_reader.stop();
    err_reader.stop();
    if (!waited) return std::unexpected(waited.error());
    return std::unexpected(Failure{Failure::Kind::timeout, 0, {}});
  }
  // The flag is set before the callback runs, so the group is killed here too in case the callback
  // has not fired yet.
  if (out_reader.overflowed() || err_reader.overflowed()) {
    ::kill(-pid, SIGKILL);
    out_reader.stop();
    err_reader.stop();
    return std::unexpected(Failure{Failure::Kind::output_limit, 0, {}});
  }

  // The child has ended; its pipes close with it unless a grandchild keeps
  // them.
  // Such a grandchild gets a short grace, then its group is ended.
  auto grace_end = std::min(deadline, Clock::now() + kReaderGrace);
  bool out_done = out_reader.join_until(grace_end);
  bool err_done = err_reader.join_until(grace_end);
  // Killing the group ends grandchildren that still hold the pipes; stop then makes each reader
  // quit even if a process outside the group keeps a pipe open.
  if (!out_done || !err_done) ::kill(-pid, SIGKILL);
  if (!out_done) out_reader.stop();
  if (!err_done) err_reader.stop();
  out_reader.join();
  err_reader.join();

  // Checked again because a reader may have passed the ceiling during the grace.
  if (out_reader.overflowed() || err_reader.overflowed())
    return std::unexpected(Failure{Failure::Kind::output_limit, 0, {}});
  Output result;
  // Copies the exit fields into the Output base; take() finds each thread already joined.
  static_cast<Exit&>(result) = **waited;
  result.out = out_reader.take();
  result.err = err_reader.take();
  return result;
}

}  // namespace novra::process
