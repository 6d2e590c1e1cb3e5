// Child processes: argv and environment passed exactly, both outputs drained,
// time-outs that leave nothing running, and start failures as values.
#include "shell/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/ssh_rig.hpp"
#include "support/test_time.hpp"

namespace novra::process {
namespace {

using namespace std::chrono_literals;
using test::SshRig;

// Scripts go through /bin/sh -c; tests of argument passing run the program directly instead.
Invocation sh(const std::string& script) { return Invocation{.program = "/bin/sh", .args = {"-c", script}}; }

// A mark in the environment of everything a test starts, so the test can
// prove that nothing it started is still running.
std::string unique_mark() {
  // Combining the process id with the test name keeps one test's mark from matching processes left
  // by another test or another run.
  return "NOVRA_PROCESS_TEST=" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

Invocation marked(Invocation plan, const std::string& mark) {
  auto eq = mark.find('=');
  // The mark is split at its first '=' into name and value, and plan.env is replaced, so any
  // environment the plan had is dropped.
  plan.env = environment_with({{mark.substr(0, eq), mark.substr(eq + 1)}});
  return plan;
}

void expect_none_left(const std::string& mark) {
  // A killed process may take a moment to leave /proc once reaped by init.
  test::wait_until([&] { return SshRig::processes_with_env(mark).empty(); }, 2s, 20ms);
  EXPECT_TRUE(SshRig::processes_with_env(mark).empty());
}

TEST(Process, CollectsBothOutputsAndExitCode) {
  auto r = run(sh("printf out; printf err >&2; exit 3"), 10s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->signal, 0);
}

TEST(Process, PassesArgumentsUnchangedWithoutAShell) {
  // printf repeats the "%s|" format for each argument. The five arguments, including the quotes,
  // the literal $HOME and the empty one, give "a b|'q'|$HOME||".
  Invocation plan{.program = "printf", .args = {"%s|", "a b", "'q'", "$HOME", ""}};
  auto r = run(plan, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|'q'|$HOME||");
}

TEST(Process, DrainsOutputFarLargerThanAPipe) {
  // This writes 600000 bytes to stdout and 300000 to stderr, both well past a pipe's buffer. A
  // reader that drained one pipe to its end before the other would leave the child blocked.
  auto r = run(sh("head -c 600000 /dev/zero | tr '\\0' x; head -c 300000 /dev/zero >&2"), 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 600000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Process, StandardInputIsNullUnlessAsked) {
  // With a null standard input, cat sees end of file at once, so only "done" is written.
  auto r = run(sh("cat; echo done"), 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
  auto fed = run(sh("cat"), 10s, std::string("token\n"));
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->out, "token\n");
}

TEST(Process, InputToAChildThatDoesNotReadIsNotAFailure) {
  // The child exits without reading the 1 MiB given to it, so writing it meets a closed pipe; the
  // run must still succeed.
  auto r = run(sh("exit 0"), 10s, std::string(1 << 20, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Process, ExplicitEnvironmentAndWorkingFolder) {
  Invocation plan = sh("echo \"$ONLY|$HOME|$(pwd)\"");
  // Only these two variables exist, so $HOME expands to nothing, giving "1||/tmp".
  plan.env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"};
  plan.cwd = "/tmp";
  auto r = run(plan, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "1||/tmp\n");
}

TEST(Process, EnvironmentWithSetsAndRemoves) {
  ::setenv("NOVRA_REMOVE_ME", "x", 1);
  // A nullopt value removes the variable rather than setting it.
  auto env = environment_with({{"NOVRA_SET_ME", "y"}, {"NOVRA_REMOVE_ME", std::nullopt}});
  bool set = false, removed = true;
  for (const auto& e : env) {
    if (e == "NOVRA_SET_ME=y") set = true;
    if (e.starts_with("NOVRA_REMOVE_ME=")) removed = false;
  }
  EXPECT_TRUE(set);
  EXPECT_TRUE(removed);
}

// What only the web engine's helper processes are meant to see stays in
// this process's environment (they inherit it) and out of every child's,
// whichever way the child is started; a value the user set is theirs.
TEST(Process, EngineOnlyVariablesAreKeptFromChildren) {
  ::setenv("NOVRA_USER_TUNING", "theirs", 1);
  set_engine_only_variable("NOVRA_ENGINE_TUNING", "ours");
  // A value the user already set must survive this call, as the assertions below check.
  set_engine_only_variable("NOVRA_USER_TUNING", "ours");
  ASSERT_STREQ(std::getenv("NOVRA_ENGINE_TUNING"), "ours");
  ASSERT_STREQ(std::getenv("NOVRA_USER_TUNING"), "theirs");

  const auto script = sh("echo ${NOVRA_ENGINE_TUNING-none} ${NOVRA_USER_TUNING-none}");
  Invocation bound = script;
  bound.end_with_parent = true;
  Invocation own_env = script;
  own_env.env = environment_with({{"NOVRA_EXTRA", "1"}});
  Invocation built = script;
  built.env = child_environment();
  // The four plans cover the inherited environment, a child bound to its parent, an environment
  // from environment_with, and one from child_environment.
  for (const Invocation& plan : {script, bound, own_env, built}) {
    auto r = run(plan, 10s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "none theirs\n");
  }
}

TEST(Process, MissingProgramIsAStartFailure) {
  // A bare name looked up on the path and an absolute path that does not exist must both count as
  // not found.
  for (std::string program : {"novra-no-such-program", "/nonexistent/ssh"}) {
    auto r = run(Invocation{.program = program}, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Kind::start);
    EXPECT_TRUE(r.error().not_found()) << program;
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(Process, TimeOutKillsTheWholeProcessGroup) {
  std::string mark = unique_mark();
  auto start = std::chrono::steady_clock::now();
  // The background sleep shares the group, so the time-out must end both sleeps, and the mark lets
  // the test prove it.
  auto r = run(marked(sh("sleep 30 & sleep 30"), mark), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Kind::timeout);
  EXPECT_LT(took, std::min<std::chrono::milliseconds>(test::scaled(5s), 25s));
  expect_none_left(mark);
}

TEST(Process, ZeroLimitKillsAChildThatStillRuns) {
  // With a zero limit, a child still running at once counts as timed out.
  auto r = run(sh("sleep 5"), 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Kind::timeout);
}

TEST(Process, GrandchildHoldingThePipeIsNotWaitedForPastTheLimit) {
  std::string mark = unique_mark();
  auto start = std::chrono::steady_clock::now();
  // The shell exits after the echo while its background sleep keeps the output pipe open.
  auto r = run(marked(sh("echo early; sleep 30 &"), mark), test::scaled(700ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << "the child itself ended in time";
  EXPECT_EQ(r->out, "early\n");
  EXPECT_LT(took, std::min<std::chrono::milliseconds>(test::scaled(5s), 25s));
  // The background sleep may still be running, so every process with the mark is killed to keep it
  // from outliving the test.
  for (pid_t p : SshRig::processes_with_env(mark)) ::kill(p, SIGKILL);
}

TEST(Process, SignalEndIsReportedAsAShellWould) {
  // The shell sends SIGKILL to itself, and the exit code is 128 + 9 = 137, as a shell reports it.
  auto r = run(sh("kill -9 $$"), 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, 9);
  EXPECT_EQ(r->exit_code, 128 + 9);
}

TEST(Process, DescriptorsAreNotInheritedByOtherChildren) {
  // While one child runs with its pipes open, a second child must not hold
  // any end of them.
  auto first = Child::start(Invocation{.program = "/bin/sh", .args = {"-c", "sleep 2"},
                                 .stdin_mode = Stdin::pipe});
  ASSERT_TRUE(first);
  std::vector<std::string> ours;
  // The links in /proc name each pipe, so the second child's own descriptor list must not contain
  // any of them.
  for (int fd : {first->stdout_fd(), first->stderr_fd(), first->stdin_fd()})
    ours.push_back(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());
  auto r = run(sh("for f in /proc/self/fd/*; do readlink \"$f\"; done"), 10s);
  ASSERT_TRUE(r);
  for (const auto& pipe : ours) EXPECT_EQ(r->out.find(pipe), std::string::npos) << pipe;
  first->kill();
}

TEST(Process, DestroyingARunningChildKillsIt) {
  std::string mark = unique_mark();
  {
    auto child = Child::start(marked(sh("sleep 30"), mark));
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->running());
  }
  expect_none_left(mark);
}

TEST(Process, WaitForReportsStillRunningThenTheExit) {
  auto child = Child::start(sh("read x; exit 7"));
  ASSERT_TRUE(child);
  // Standard input is /dev/null: `read` fails at once and the shell exits.
  auto done = child->wait_for(10s);
  ASSERT_TRUE(done);
  // The outer value says the wait itself worked; the inner one holds the result once the child has
  // exited.
  ASSERT_TRUE(*done);
  EXPECT_EQ((*done)->exit_code, 7);

  auto slow = Child::start(sh("sleep 30"));
  ASSERT_TRUE(slow);
  auto still = slow->wait_for(50ms);
  ASSERT_TRUE(still);
  // An empty inner value means the child was still running after 50 ms.
  EXPECT_FALSE(*still);
}

}  // namespace
}  // namespace novra::process
