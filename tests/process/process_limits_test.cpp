// Bounds of a child run: the whole group ends on a time-out (politely first),
// output held in memory has a ceiling, and a grandchild that keeps the pipes
// open cannot hold a run past a short grace.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "shell/process.hpp"
#include "support/test_time.hpp"

namespace novra::process {
namespace {

using namespace std::chrono_literals;
using test::scaled;

Invocation sh(const std::string& script) { return Invocation{.program = "/bin/sh", .args = {"-c", script}}; }

// Running, not a zombie that nobody has reaped yet.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return false;
  auto paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] != 'Z';
}

TEST(ProcessLimits, TerminateAsksFirstThenForces) {
  // A child that honours SIGTERM ends at once, well within the grace.
  auto polite = Child::start(sh("exec sleep 30"));
  ASSERT_TRUE(polite);
  auto begin = std::chrono::steady_clock::now();
  polite->terminate(scaled(3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, scaled(2000ms));
  EXPECT_FALSE(polite->running());

  // One that ignores it is killed after the grace, with its group.
  auto stubborn = Child::start(sh("trap '' TERM; sleep 30 & echo $!; wait"));
  ASSERT_TRUE(stubborn);
  std::string line;
  char c;
  while (::read(stubborn->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  int grandchild = std::stoi(line);
  begin = std::chrono::steady_clock::now();
  stubborn->terminate(300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
  EXPECT_FALSE(stubborn->running());
  EXPECT_TRUE(test::wait_until([&] { return !alive(grandchild); }, 1s));
}

TEST(ProcessLimits, OutputPastTheCeilingEndsTheRun) {
  Invocation plan = sh("yes 0123456789");
  plan.output_limit = 1 << 20;
  auto begin = std::chrono::steady_clock::now();
  auto r = run(plan, scaled(20s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Kind::output_limit);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, scaled(5s));

  plan = sh("head -c 1000 /dev/zero");
  plan.output_limit = 1000;
  r = run(plan, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
}

TEST(ProcessLimits, GrandchildHoldingThePipesGetsOnlyAShortGrace) {
  auto begin = std::chrono::steady_clock::now();
  auto r = run(sh("echo early; sleep 30 & exit 0"), 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "early\n");
  // Well before the grandchild's 30 s, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kReaderGrace + std::min<std::chrono::milliseconds>(scaled(3s), 20s));
}

}  // namespace
}  // namespace novra::process
