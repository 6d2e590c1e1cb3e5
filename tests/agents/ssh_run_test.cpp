// The ssh command line and the SSH runner, against a real sshd on loopback.
#include "agents/ssh_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agents/ssh_hosts.hpp"
#include "fake_ssh.hpp"
#include "fixture.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_time.hpp"

namespace novra::agents::test {
namespace {

using novra::test::SshRig;

// shell_quote wraps every value in single quotes, so the remote shell expands nothing inside,
// including $(...), backticks and double quotes. An embedded single quote closes the quoting, adds
// an escaped quote and reopens it, as "it's" shows. The empty string still becomes a pair of
// quotes, so it stays one argument. Non-ASCII bytes pass through unchanged.
TEST(ShellQuote, QuotesEveryValue) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf ~) `x` \"y\"", "'$(rm -rf ~) `x` \"y\"'"},
      {"агент", "'агент'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

// Cases cover both outcomes. Surrounding blanks are trimmed. A user already written into the host
// ("root@example") wins over the separate user, while a separate user is joined as "user@host".
// Plain, bracketed and zoned IPv6 forms survive. Hosts of 255 characters pass and 256 fail; users
// of 64 pass and 65 fail. In "a@b@c" the split is at the first "@", so only "b@c" is reported as
// the bad host.
TEST(ValidateAgentHost, AcceptsAndRefuses) {
  using U = std::optional<std::string>;
  struct Case {
    std::string host;
    U user;
    std::string expected;  // destination, or "!" + error text
  } cases[] = {
      {"mac.local", {}, "mac.local"},
      {"  mac.local  ", {}, "mac.local"},
      {"root@example", U("admin"), "root@example"},
      {"10.0.0.5", U("alice"), "alice@10.0.0.5"},
      {"fe80::1", {}, "fe80::1"},
      {"[fe80::1]", {}, "[fe80::1]"},
      {"fe80::1%eth0", {}, "fe80::1%eth0"},
      {std::string(255, 'a'), {}, std::string(255, 'a')},
      {"h", U(std::string(64, 'u')), std::string(64, 'u') + "@h"},
      {"", {}, "!Адрес машины агента пуст"},
      {"   ", {}, "!Адрес машины агента пуст"},
      {std::string(256, 'a'), {}, "!Адрес машины агента слишком длинный"},
      {"-oProxyCommand=x", {},
       "!Адрес машины агента не может начинаться с дефиса: -oProxyCommand=x — так выглядит опция "
       "ssh, а не узел"},
      {"my host", {}, "!Недопустимый адрес машины агента: my host"},
      {"a@b@c", {}, "!Недопустимый адрес машины агента: b@c"},
      {"fe80::1%", {}, "!Недопустимый адрес машины агента: fe80::1%"},
      {"%eth0", {}, "!Недопустимый адрес машины агента: %eth0"},
      {"::ffff:1.2.3.4", {}, "!Недопустимый адрес машины агента: ::ffff:1.2.3.4"},
      {"host;reboot", {}, "!Недопустимый адрес машины агента: host;reboot"},
      {"@host", {}, "!Имя пользователя на машине агента пусто"},
      {"host", U(""), "!Имя пользователя на машине агента пусто"},
      {"h", U(std::string(65, 'u')), "!Имя пользователя на машине агента слишком длинное"},
      {"host", U("-l"),
       "!Имя пользователя не может начинаться с дефиса: -l — так выглядит опция ssh"},
      {"host", U("bad user"), "!Недопустимое имя пользователя на машине агента: bad user"},
  };
  for (const auto& c : cases) {
    auto r = validate_agent_host(c.host, c.user);
    // The leading "!" selects the failure branch, and substr(1) drops it before the text is
    // compared with the returned error.
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r) << c.host;
      EXPECT_EQ(r.error(), c.expected.substr(1));
    } else {
      // gtest evaluates the streamed message only when the assertion fails, so r.error() is read
      // only when r actually holds an error.
      ASSERT_TRUE(r) << c.host << ": " << r.error();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

// ssh records a host on port 22 under its plain name only. For any other port the bracketed
// "[h]:port" form comes first, followed by the plain name.
TEST(KnownHostNames, PortTwentyTwoHasOneName) {
  EXPECT_EQ(known_host_names("h", 22), std::vector<std::string>{"h"});
  EXPECT_EQ(known_host_names("h", 2222), (std::vector<std::string>{"[h]:2222", "h"}));
}

class SshArgs : public AgentsTest {};

// This test pins the whole vector in order: key, then port, then batch mode, then an 8-second
// connect timeout, then the program's own known_hosts file, then accept-new checking. "--" comes
// right before the destination, so nothing after it can be read as an option. Standard input is
// null.
TEST_F(SshArgs, FullAddressGivesTheExactCommandLine) {
  SshAddress a{.host = "10.0.0.5", .port = 2222, .user = "alice", .key_path = "/k/id"};
  auto plan = ssh_base_args(a, "echo hi");
  ASSERT_TRUE(plan) << plan.error();
  // The path is quoted inside the option because ssh reads UserKnownHostsFile as a
  // whitespace-separated list, so a path containing spaces has to stay one entry.
  std::string known = "UserKnownHostsFile=\"" + (data_dir() / "ssh" / "known_hosts").string() + "\"";
  std::vector<std::string> expected = {"-i", "/k/id", "-p", "2222", "-o", "BatchMode=yes", "-o",
                                       "ConnectTimeout=8", "-o", known, "-o",
                                       "StrictHostKeyChecking=accept-new", "--", "alice@10.0.0.5",
                                       "echo hi"};
  EXPECT_EQ(plan->program, "ssh");
  EXPECT_EQ(plan->args, expected);
  EXPECT_EQ(plan->stdin_mode, process::Stdin::null);
}

// With only a host given, -i and -p are left out and the destination is the bare host. The user's
// own ~/.ssh/known_hosts is appended to the same option, after the program's file.
TEST_F(SshArgs, HostOnlyAndTheUsersOwnKnownHosts) {
  // The user's file only has to exist; an empty file is enough for it to join the list.
  write(home() / ".ssh" / "known_hosts", "");
  auto plan = ssh_base_args(SshAddress{.host = "mac.local"}, "true");
  ASSERT_TRUE(plan);
  std::string known = "UserKnownHostsFile=\"" + (data_dir() / "ssh" / "known_hosts").string() +
                      "\" \"" + (home() / ".ssh" / "known_hosts").string() + "\"";
  std::vector<std::string> expected = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "-o", known,
                                       "-o", "StrictHostKeyChecking=accept-new", "--", "mac.local",
                                       "true"};
  EXPECT_EQ(plan->args, expected);
}

// A missing host fails with its own message. A host, user or key path that starts with a hyphen is
// refused, because ssh would take it for an option; the key path is checked for this too, since it
// follows -i.
TEST_F(SshArgs, RefusesWhatSshCouldTakeForAnOption) {
  struct Case {
    SshAddress address;
    std::string error;
  } cases[] = {
      {SshAddress{}, "Для ssh-коннектора нужен host"},
      {SshAddress{.host = "-oProxyCommand=touch /tmp/x"},
       "Адрес машины агента не может начинаться с дефиса: -oProxyCommand=touch /tmp/x — так "
       "выглядит опция ssh, а не узел"},
      {SshAddress{.host = "h", .user = "-l"},
       "Имя пользователя не может начинаться с дефиса: -l — так выглядит опция ssh"},
      {SshAddress{.host = "h", .key_path = "-oProxyCommand=x"},
       "Путь к SSH-ключу не может начинаться с дефиса: -oProxyCommand=x — так выглядит опция ssh"},
  };
  for (const auto& c : cases) {
    auto plan = ssh_base_args(c.address, "true");
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.error);
  }
}

// A program that cannot be started is an error result, not an output with an exit code. The error
// text begins with the fixed start-failure prefix.
TEST(SshRun, MissingSshIsAStartError) {
  process::Invocation plan{.program = "/nonexistent/ssh"};
  auto r = ssh_run_with_timeout(plan, 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Не удалось запустить ssh: ")) << r.error();
}

// Against a real sshd on 127.0.0.1.
class SshLoopback : public AgentsTest {
 protected:
  // Each test gets a fresh sshd rig under the temp home. use_on_path runs before any plan is
  // executed, because ssh_base_args names the program only as "ssh".
  void SetUp() override {
    AgentsTest::SetUp();
    auto rig = SshRig::start({.dir = home() / "rig"});
    ASSERT_TRUE(rig) << rig.error();
    rig_ = std::move(*rig);
    rig_->use_on_path();
  }
  void TearDown() override {
    rig_.reset();
    AgentsTest::TearDown();
  }
  SshAddress address() const {
    return SshAddress{.host = rig_->host(), .port = rig_->port(), .user = rig_->user(),
                      .key_path = rig_->client_key().string()};
  }
  // Builds the plan from the rig's address and runs it with a limit in seconds, 15 by default. A
  // plan error is passed through as a failure before anything is started.
  Result<SshRunOutput> run(const std::string& command, unsigned limit = 15) {
    auto plan = ssh_base_args(address(), command);
    if (!plan) return fail(plan.error());
    return ssh_run_with_timeout(*plan, limit);
  }
  std::unique_ptr<SshRig> rig_;
};

// The command runs through the remote shell, so $HOME expands on the far side. Standard error is
// collected apart from standard output. A non-zero exit is still a successful result, one that
// carries exit_code 4.
TEST_F(SshLoopback, RunsTheCommandInTheRemoteLoginShell) {
  auto r = run("echo \"$HOME\"; echo oops >&2; exit 4");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, rig_->remote_home().string() + "\n") << rig_->sshd_log();
  EXPECT_NE(r->err.find("oops"), std::string::npos);
  EXPECT_EQ(r->exit_code, 4);
}

// cat ends at once because ssh's standard input is null. With an inherited input, cat would block
// until the 10-second limit.
TEST_F(SshLoopback, StandardInputIsEmptySoNothingWaitsForIt) {
  auto r = run("cat; echo end", 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "end\n");
}

// 400000 bytes is more than a pipe buffer holds. A runner that read the output only after ssh
// exited would stall here instead of getting the whole output.
TEST_F(SshLoopback, LargeOutputArrivesWhole) {
  auto r = run("head -c 400000 /dev/zero | tr '\\0' y");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.size(), 400000u);
}

// The first run records the rig's key under accept-new. After that, ssh_known_hosts_args for the
// same host and port ends with strict checking. The bracketed entry in the program's file shows
// the rig does not listen on port 22.
TEST_F(SshLoopback, HostKeyIsRecordedThenRequired) {
  ASSERT_TRUE(run("true"));
  std::vector<std::string> args;
  ssh_known_hosts_args(args, "127.0.0.1", rig_->port());
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "StrictHostKeyChecking=yes");
  EXPECT_NE(read(data_dir() / "ssh" / "known_hosts").find("[127.0.0.1]:"), std::string::npos);
}

// A key the server rejects is still a result: ssh itself exits 255, and its denial is both in err
// and in the line that ssh_error_line picks out.
TEST_F(SshLoopback, RefusedKeyIsExit255WithSshsMessage) {
  ASSERT_EQ(novra::test::run_quiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                    (home() / "other_key").string()}),
            0);
  SshAddress a = address();
  a.key_path = (home() / "other_key").string();
  auto plan = ssh_base_args(a, "true");
  ASSERT_TRUE(plan);
  auto r = ssh_run_with_timeout(*plan, 15);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 255);
  EXPECT_NE(r->err.find("Permission denied"), std::string::npos) << r->err;
  EXPECT_NE(ssh_error_line(*r).find("Permission denied"), std::string::npos);
}

// A refused TCP connection is handled like a refused key: exit 255 with the reason on stderr, not
// an error result.
TEST_F(SshLoopback, ClosedPortIsExit255NotAnError) {
  SshAddress a = address();
  a.port = 1;  // nothing listens on 127.0.0.1:1
  auto plan = ssh_base_args(a, "true");
  ASSERT_TRUE(plan);
  auto r = ssh_run_with_timeout(*plan, 15);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 255);
  EXPECT_NE(r->err.find("Connection refused"), std::string::npos) << r->err;
}

// The limit is 2 seconds against a 30-second remote sleep. The run fails with the timeout text no
// sooner than the limit and well before the sleep would end. Afterwards no process carries the
// rig's port and the command on its command line, so the ssh client was killed rather than left
// behind.
TEST_F(SshLoopback, TimeLimitKillsSshAndLeavesNoneBehind) {
  auto start = std::chrono::steady_clock::now();
  auto r = run("sleep 30", 2);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Превышен таймаут SSH");
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(2) + novra::test::scaled(std::chrono::seconds(4)));
  auto left = SshRig::processes_with_cmdline({"-p", std::to_string(rig_->port()), "sleep 30"});
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace novra::agents::test

namespace novra::agents::test {
namespace {

class KnownHosts : public AgentsTest {
 protected:
  // A known_hosts line for `name` with a freshly made key.
  std::string known_line(const std::string& name) {
    // Makes a fresh ed25519 pair with no passphrase under the temp home. The returned line pairs
    // `name` with the public key, written the way known_hosts expects.
    auto key = home() / ("key-" + name);
    EXPECT_EQ(novra::test::run_quiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}), 0);
    return name + " " + read(key.string() + ".pub");
  }
};

// The resolved configuration names hostkeyalias alias-one. A known_hosts entry under that alias
// alone is enough for strict checking, even though neither the given host nor the resolved
// hostname appears in the file.
TEST_F(KnownHosts, AliasFromTheResolvedConfigurationIsTheOnlyName) {
  FakeSsh ssh(home() / "fake");
  ssh.config("user me\nhostname real.example\nport 2222\nhostkeyalias alias-one\n");
  write(home() / ".ssh" / "known_hosts", known_line("alias-one"));
  std::vector<std::string> args;
  ssh_known_hosts_args(args, "alias-host-a", std::nullopt);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "StrictHostKeyChecking=yes");
}

// Without an alias, the lookup uses the resolved hostname and port in bracketed form. The second
// call shows that a host whose resolved name has no entry stays on accept-new.
TEST_F(KnownHosts, ResolvedNameAndPortAreLookedUpBracketed) {
  FakeSsh ssh(home() / "fake");
  ssh.config("hostname real-b.example\nport 2222\n");
  write(home() / ".ssh" / "known_hosts", known_line("[real-b.example]:2222"));
  std::vector<std::string> args;
  ssh_known_hosts_args(args, "short-b", std::nullopt);
  EXPECT_EQ(args.back(), "StrictHostKeyChecking=yes");

  ssh.config("hostname real-c.example\nport 2222\n");
  std::vector<std::string> unknown;
  ssh_known_hosts_args(unknown, "short-c", std::nullopt);
  EXPECT_EQ(unknown.back(), "StrictHostKeyChecking=accept-new");
}

}  // namespace
}  // namespace novra::agents::test
