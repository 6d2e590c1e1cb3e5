#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "model/name_hash.hpp"

namespace novra {

namespace {

constexpr const char* kRequest = "show main\n";
constexpr const char* kReply = "ok\n";

// A stable hash of the profile folder, so that each profile (and each test
// with its own HOME) has its own guard.
std::string profile_key() {
  const char* home = std::getenv("HOME");
  return model::name_hash_hex(home ? home : "");
}

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Makes the guard folder, or checks that an existing one is a real folder of
// this user that nobody else may enter.
Status prepare_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("Не удалось создать папку " + dir.string() + ": " + os_error(errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail("Не удалось открыть папку " + dir.string() + ": " + os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail("Папка " + dir.string() + " принадлежит не этому пользователю");
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail("Не удалось закрыть папку " + dir.string() + ": " + os_error(errno));
  return {};
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Asks the running instance to show its main window; true once it confirmed.
bool ask_running_instance(const std::filesystem::path& sock_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto addr = socket_address(sock_path);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, kRequest, std::strlen(kRequest), MSG_NOSIGNAL) == static_cast<ssize_t>(std::strlen(kRequest))) {
    pollfd p{fd, POLLIN, 0};
    char buf[8] = {};
    if (::poll(&p, 1, 3000) == 1 && ::recv(fd, buf, sizeof buf - 1, 0) > 0) ok = std::strncmp(buf, kReply, 2) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

struct SingleInstance::State {
  std::filesystem::path dir;
  int lock_fd = -1;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread listener;
  std::mutex mutex;
  std::function<void()> show_main;
  int missed = 0;  // requests that came before a handler was set

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    // Only the same user may bring the window forward.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) return;
    char buf[32] = {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return;
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    if (n <= 0 || std::strncmp(buf, kRequest, std::strlen(kRequest)) != 0) return;
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex);
      if (show_main)
        handler = show_main;
      else
        ++missed;
    }
    if (handler) handler();
    ::send(fd, kReply, std::strlen(kReply), MSG_NOSIGNAL);
  }
};

std::filesystem::path SingleInstance::folder() {
  std::string name = "novra-raveve-" + std::to_string(::getuid()) + "-" + profile_key();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base = "/tmp";
  if (runtime && runtime[0] == '/') {
    struct stat st{};
    // The socket path must fit a Unix socket address.
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && std::strlen(runtime) + name.size() + 16 < 100)
      base = runtime;
  }
  return base / name;
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire() {
  auto state = std::make_unique<State>();
  state->dir = folder();
  auto lock_path = state->dir / "instance.lock";
  auto sock_path = state->dir / "instance.sock";

  // An instance that ends removes the lock file and the folder while it
  // still holds the lock. A launch that opened the file just before then
  // holds a lock on a file that is no longer there, which guards nothing:
  // it starts over on the file (and folder) now at the path.
  for (int attempt = 1;; ++attempt) {
    TRY_STATUS(prepare_folder(state->dir));
    state->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (state->lock_fd < 0) {
      if (errno == ENOENT && attempt < 50) continue;  // the folder went just now
      return fail("Не удалось открыть " + lock_path.string() + ": " + os_error(errno));
    }
    if (::flock(state->lock_fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(state->lock_fd);
      state->lock_fd = -1;
      if (err != EWOULDBLOCK) return fail("Не удалось заблокировать " + lock_path.string() + ": " + os_error(err));
      // Another instance holds the lock. It may still be starting and not
      // yet listening: try for a few seconds, then leave it alone either way.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!ask_running_instance(sock_path) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return std::unique_ptr<SingleInstance>();
    }
    struct stat held{}, named{};
    if (::fstat(state->lock_fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      break;
    ::close(state->lock_fd);
    state->lock_fd = -1;
    if (attempt >= 50) return fail("Не удалось заблокировать " + lock_path.string() + ": файл заменяется");
  }

  // The lock is ours: any socket file is a leftover of an ended instance.
  ::unlink(sock_path.c_str());
  state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = socket_address(sock_path);
  if (state->listen_fd < 0 || ::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state->listen_fd, 8) != 0 || ::pipe2(state->stop_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    if (state->listen_fd >= 0) ::close(state->listen_fd);
    ::close(state->lock_fd);
    return fail("Не удалось открыть " + sock_path.string() + ": " + os_error(err));
  }
  ::chmod(sock_path.c_str(), 0600);
  State* raw = state.get();
  state->listener = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)));
}

void SingleInstance::on_show_main(std::function<void()> show_main) {
  int missed;
  {
    std::lock_guard lock(state_->mutex);
    state_->show_main = show_main;
    missed = state_->missed;
    state_->missed = 0;
  }
  if (missed > 0 && show_main) show_main();
}

SingleInstance::~SingleInstance() {
  if (state_->stop_pipe[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(state_->stop_pipe[1], &c, 1);
  }
  if (state_->listener.joinable()) state_->listener.join();
  for (int fd : {state_->listen_fd, state_->stop_pipe[0], state_->stop_pipe[1]})
    if (fd >= 0) ::close(fd);
  ::unlink((state_->dir / "instance.sock").c_str());
  // Nothing of this instance stays behind: the lock file goes while it is
  // still held (a launch that opened it meanwhile sees that and starts
  // over), then the folder, unless something else is in it.
  if (state_->lock_fd >= 0) {
    ::unlink((state_->dir / "instance.lock").c_str());
    ::close(state_->lock_fd);
    ::rmdir(state_->dir.c_str());
  }
}

}  // namespace novra
