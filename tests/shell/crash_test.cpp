// Real processes against the writer: a saver killed at random moments, and a
// save by another (unprivileged) user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "shell/atomic_write.hpp"
#include "support/saver_document.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace novra {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// A child process with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;

  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  // Reads up to the first line feed (or the end of output).
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::string read_all() {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  // Exit code, or 128 + signal.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

const std::string kSaver = std::string(NOVRA_TEST_BIN_DIR) + "/atomic_saver";
const std::string kWriteTool = std::string(NOVRA_TEST_BIN_DIR) + "/atomic_write_tool";

class KilledSaver : public test::TempHomeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledSaver, FileIsAlwaysTheOldOrTheNewDocument) {
  const bool force_aside = GetParam();
  fs::path dir = home.data_dir();
  fs::create_directories(dir);
  fs::path target = dir / "agents.json";
  ASSERT_TRUE(write_file_atomic(target, test::saver_document(0)).has_value());

  std::mt19937 random(12345);
  long last = 0;
  const int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> args = {kSaver, target.string()};
    if (force_aside) args.push_back("--force-aside");
    Child saver(args);
    ASSERT_GT(saver.pid, 0);
    std::string hello = saver.read_line();
    ASSERT_TRUE(hello.starts_with("saved ")) << "round " << round << ": '" << hello << "'";
    // A random moment within the next few saves.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
    ::kill(saver.pid, SIGKILL);
    ASSERT_EQ(saver.wait(), 128 + SIGKILL);

    recover_data_folder();  // what the next start does first
    ASSERT_TRUE(fs::exists(target)) << "round " << round;
    auto generation = test::parse_saver_document(read_file(target));
    ASSERT_TRUE(generation.has_value()) << "round " << round << ": damaged file";
    EXPECT_GE(*generation, last) << "round " << round << ": went back in time";
    last = *generation;
    // Nothing of the killed writer is left: no set-aside file, and no
    // temporary copy piling up from start to start.
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".zamena-"), std::string::npos) << e.path();
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
  EXPECT_GT(last, kRounds);  // the saver did make progress between kills
}

INSTANTIATE_TEST_SUITE_P(Paths, KilledSaver, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SettingAside" : "Rename"; });

// Saves by an unprivileged user in a folder that user cannot write to: the
// temporary file is refused for real (EACCES), so the writer falls back to the
// in-place write when the file itself is writable, and reports the refusal
// when it is not. Needs root to drop privileges to nobody.
class OtherUser : public test::TempHomeTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv missing";
    fs::permissions(home.path(), fs::perms(0755));
    shared = home.path() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(0755));  // root's folder, nobody may only read it
    target = shared / "agents.json";
    test::write_file(target, "old");
  }
  // Runs the write tool as nobody; skips when nobody cannot run it.
  std::pair<int, std::string> save_as_nobody(const std::string& content) {
    Child tool({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kWriteTool, target.string(),
                content});
    std::string out = tool.read_all();
    return {tool.wait(), out};
  }
  fs::path shared, target;
};

TEST_F(OtherUser, WritableFileInLockedFolderIsWrittenInPlace) {
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  ::chmod(target.c_str(), 0644);
  auto [code, out] = save_as_nobody("new");
  if (code == 126 || code == 127) GTEST_SKIP() << "nobody cannot run the test programs here: " << out;
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "ok");
  EXPECT_EQ(read_file(target), "new");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(OtherUser, RefusedFileIsReportedAndKept) {
  ::chmod(target.c_str(), 0644);  // root's file, read-only for nobody
  auto [code, out] = save_as_nobody("new");
  if (code == 126 || code == 127) GTEST_SKIP() << "nobody cannot run the test programs here: " << out;
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, save_failure_message(target, EACCES));
  EXPECT_EQ(read_file(target), "old");
  for (const auto& e : fs::directory_iterator(shared)) EXPECT_EQ(e.path(), target);
}

}  // namespace
}  // namespace novra
