// The first steps of every launch: the process-wide signal setting and the
// scan for the host-mode switches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "lib.hpp"
#include "shell/process.hpp"

// With SIGPIPE ignored, a write to a pipe whose read end is closed returns -1 with EPIPE instead
// of killing the test process. `errno` is cleared first so a leftover value cannot make the check
// pass.
TEST(Startup, AWriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
  novra::prepare_process();
  struct sigaction current{};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

// Only whole arguments that match exactly count. A changed case, a `=value` suffix, a single dash
// or a trailing space all miss. Position 0 is scanned too, and repeats are harmless. Each failure
// is labelled with the case's last argument.
TEST(Startup, SwitchesAreWholeArgumentsAnywhereOnTheLine) {
  struct Case {
    std::vector<std::string> args;
    bool rotate;
    bool pairing;
  };
  const std::vector<Case> cases = {
      {{"novra-raveve"}, false, false},
      {{"novra-raveve", "--host-rotate"}, true, false},
      {{"--host-pairing"}, false, true},  // position 0 counts too
      {{"app", "x", "--host-pairing", "--host-rotate", "--host-rotate"}, true, true},
      {{"app", "--Host-Rotate"}, false, false},
      {{"app", "--host-rotate=1"}, false, false},
      {{"app", "-host-pairing"}, false, false},
      {{"app", "--host-pairing "}, false, false},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    auto line = novra::scan_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.host_rotate, c.rotate) << c.args.back();
    EXPECT_EQ(line.host_pairing, c.pairing) << c.args.back();
  }
}

// An empty argument list returns -1, meaning no mode ran. An `ftell` of 0 proves nothing was
// written to either stream.
TEST(Startup, WithoutASwitchNoModeRunsAndNothingIsPrinted) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(novra::run_command_line_mode({}, out, err), -1);
  EXPECT_EQ(std::ftell(out), 0);
  EXPECT_EQ(std::ftell(err), 0);
  std::fclose(out);
  std::fclose(err);
}

// A user's own programs folder (where npm's user prefix installs the
// assistant) is on PATH for the process and what it starts, after what was
// there, once and only when it exists.
TEST(Startup, TheUsersOwnProgramsFolderIsOnPathWhenItExists) {
  namespace fs = std::filesystem;
  // The folder name includes the process id so parallel test runs do not share a home. The HOME
  // and PATH values are copied into strings before `setenv` can change what `getenv` returned.
  const fs::path home = fs::temp_directory_path() / ("novra-startup-" + std::to_string(::getpid()));
  const std::string bin = (home / ".local" / "bin").string();
  const char* old_home = std::getenv("HOME");
  const char* old_path = std::getenv("PATH");
  const std::string saved_home = old_home ? old_home : "";
  const std::string saved_path = old_path ? old_path : "";
  struct Case {
    const char* name;
    bool folder;                      // ~/.local/bin exists
    std::optional<std::string> path;  // PATH before (nullopt: unset)
    std::optional<std::string> want;  // PATH after
  };
  const Case cases[] = {
      {"added at the end", true, "/usr/bin:/bin", "/usr/bin:/bin:" + bin},
      {"named already", true, bin + ":/usr/bin", bin + ":/usr/bin"},
      {"named with a trailing slash", true, "/usr/bin:" + bin + "/", "/usr/bin:" + bin + "/"},
      {"no such folder", false, "/usr/bin:/bin", "/usr/bin:/bin"},
      {"an empty PATH is left alone", true, "", ""},
      {"an unset PATH is left alone", true, std::nullopt, std::nullopt},
  };
  // Each case starts from a fresh empty home, with the programs folder created only when the case
  // asks for it. Calling the add twice checks that an entry already present, with or without a
  // trailing slash, is never added again.
  for (const auto& c : cases) {
    fs::remove_all(home);
    fs::create_directories(home);
    if (c.folder) fs::create_directories(bin);
    ::setenv("HOME", home.c_str(), 1);
    if (c.path) ::setenv("PATH", c.path->c_str(), 1);
    else ::unsetenv("PATH");
    novra::process::add_user_programs_to_path();
    novra::process::add_user_programs_to_path();  // a second start-up adds nothing
    const char* now = std::getenv("PATH");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.want) << c.name;
  }
  ::setenv("HOME", saved_home.c_str(), 1);
  // A null `old_path` means PATH was unset before the test, so it is unset again rather than set
  // empty.
  if (old_path) ::setenv("PATH", saved_path.c_str(), 1);
  else ::unsetenv("PATH");
  fs::remove_all(home);
}
