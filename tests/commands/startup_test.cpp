// The first steps of every launch: the process-wide signal setting and the
// scan for the host-mode switches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "lib.hpp"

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

TEST(Startup, WithoutASwitchNoModeRunsAndNothingIsPrinted) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(novra::run_command_line_mode({}, out, err), -1);
  EXPECT_EQ(std::ftell(out), 0);
  EXPECT_EQ(std::ftell(err), 0);
  std::fclose(out);
  std::fclose(err);
}
