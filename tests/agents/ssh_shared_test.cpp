// Status and discovery over one shared SSH connection per machine, and the
// status of a machine's agents gathered in one run, against real sshds on
// loopback: answers as one run per agent gave them, one authentication per
// machine, credentials never mixed, dead masters survived, masters ended.
#include "agents/ssh_shared.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "agents/control.hpp"
#include "agents/discovery.hpp"
#include "agents/registry.hpp"
#include "agents/remote_scripts.hpp"
#include "agents/status.hpp"
#include "agents/status_rounds.hpp"
#include "fixture.hpp"
#include "model/result_records.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_time.hpp"

namespace novra::agents::test {
namespace {

namespace fs = std::filesystem;
using novra::test::SshRig;

// Overlapping matches are counted, because the search resumes one character past the start of each
// match; for example, "aaa" contains "aa" twice.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}


// Waits (bounded) until process `pid`, not our child, has ended.
bool wait_gone(pid_t pid) {
  // waitpid works only for children, so a pidfd is used instead; it becomes readable once the
  // process ends. If opening it fails with ESRCH, the process is already gone. Otherwise poll
  // waits up to 10 s, and the result is true only if the pidfd turned readable in that time.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int ready = ::poll(&p, 1, 10000);
  ::close(fd);
  return ready == 1;
}

// Serializes a status, or produces an "error: " line, so two ways of asking can be compared as
// whole strings.
std::string text_of(const Result<AgentStatus>& s) {
  return s ? model::serialize_agent_status(*s) : "error: " + s.error();
}

// status_blocks splits combined output into count slots. A block opens with "===STATUS=== i" at a
// line start and closes with "===STATUS-END=== i code". The blank line before the end marker is
// dropped. A block with no end marker leaves its slot empty, and an index at or beyond count is
// ignored. In the first case, slot 0 is "SESSION=\nMT=5\n" with code 0, and slot 1 is "MT=6\n"
// with code 3.
TEST(StatusBlocks, EachBlockWithItsExitCode) {
  struct Case {
    std::string out;
    size_t count;
    std::vector<std::optional<std::pair<std::string, int>>> blocks;
  } cases[] = {
      {"===STATUS=== 0\nSESSION=\nMT=5\n\n===STATUS-END=== 0 0\n===STATUS=== 1\nMT=6\n\n===STATUS-END=== 1 3\n",
       2, {std::pair{"SESSION=\nMT=5\n", 0}, std::pair{"MT=6\n", 3}}},
      // Cut inside the second block.
      {"===STATUS=== 0\nMT=5\n\n===STATUS-END=== 0 0\n===STATUS=== 1\nMT=6\n", 2,
       {std::pair{"MT=5\n", 0}, std::nullopt}},
      // Block 1 is not block 10 or 11.
      {"===STATUS=== 10\nMT=1\n\n===STATUS-END=== 10 0\n===STATUS=== 1\nMT=2\n\n===STATUS-END=== 1 0\n",
       2, {std::nullopt, std::pair{"MT=2\n", 0}}},
      {"", 1, {std::nullopt}},
      // A marker inside a line is no marker.
      {"x===STATUS=== 0\nMT=1\n\n===STATUS-END=== 0 0\n", 1, {std::nullopt}},
  };
  for (const auto& c : cases) {
    auto blocks = status_blocks(c.out, c.count);
    ASSERT_EQ(blocks.size(), c.blocks.size()) << c.out;
    for (size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_EQ(blocks[i].has_value(), c.blocks[i].has_value()) << c.out << " block " << i;
      if (!blocks[i]) continue;
      EXPECT_EQ(blocks[i]->text, c.blocks[i]->first) << c.out;
      EXPECT_EQ(blocks[i]->exit_code, c.blocks[i]->second) << c.out;
    }
  }
}

// The multiplexing notice and the "Warning:" line about known hosts are skipped. The first
// remaining line is returned without its trailing CR LF.
TEST(SshFirstErrorLine, PassesOverSshsNotices) {
  EXPECT_EQ(ssh_first_error_line("ControlSocket /d/ssh/cm-1 already exists, disabling multiplexing\r\n"
                                 "Warning: Permanently added '[h]:22' (ED25519) to the list of known hosts.\r\n"
                                 "u@h: Permission denied (publickey).\r\n"),
            "u@h: Permission denied (publickey).");
}

class SharedSsh : public AgentsTest {
 protected:
  // Kept answers are dropped and every shared master is ended before the rigs stop. This way no
  // master outlives its sshd, and no answer from one test is served in the next.
  void TearDown() override {
    forget_kept_ssh_statuses();
    close_shared_ssh_connections();
    rigs_.clear();
  }
  // A rig whose every remote session adds a line to its sessions file.
  SshRig& start_rig(const std::string& prelude_more = "") {
    // Rigs are numbered in start order, which is the index that sessions() takes.
    auto dir = home() / ("rig" + std::to_string(rigs_.size()));
    fs::create_directories(dir);
    std::string prelude = "echo session >> '" + (dir / "sessions").string() + "'\n" + prelude_more;
    auto rig = SshRig::start({.dir = dir, .remote_prelude = prelude});
    EXPECT_TRUE(rig) << rig.error();
    // The EXPECT records the failure, and the throw is needed because without a rig there is
    // nothing to return a reference to.
    if (!rig) throw std::runtime_error("no sshd");
    (*rig)->use_on_path();
    rigs_.push_back(std::move(*rig));
    return *rigs_.back();
  }
  size_t sessions(size_t rig = 0) const {
    return count_of(read(home() / ("rig" + std::to_string(rig)) / "sessions"), "session");
  }
  // Each authentication adds one "Accepted publickey" line. Comparing logins with sessions shows
  // when one connection carried several runs.
  static size_t logins(const SshRig& rig) { return count_of(rig.sshd_log(), "Accepted publickey"); }

  // Only configDir tells agents on the same rig apart; the host, port, user and key all come from
  // the rig.
  static Connector connector(const SshRig& rig, const fs::path& cfg) {
    return Connector{.kind = "ssh", .configDir = cfg.string(), .host = rig.host(),
                     .port = rig.port(), .user = rig.user(), .keyPath = rig.client_key().string()};
  }
  static Agent agent(const std::string& id, Connector c) {
    return Agent{.id = id, .name = id, .connector = std::move(c)};
  }
  static void save(const std::vector<Agent>& agents) {
    std::lock_guard lock(agents_lock());
    ASSERT_TRUE(save_agents(agents));
  }
  SshAddress address(const SshRig& rig) const {
    return SshAddress{.host = rig.host(), .port = rig.port(), .user = rig.user(),
                      .key_path = rig.client_key().string()};
  }
  std::string destination(const SshRig& rig) const { return rig.user() + "@" + rig.host(); }

  std::vector<std::unique_ptr<SshRig>> rigs_;
};

// The control socket lives in data_dir()/ssh, and its path follows from the whole connection. The
// same address and destination give the same path. Changing the destination host, the user, the
// port (an explicit port versus none) or the key (a different one, or none) gives another path, so
// different credentials never share a master.
TEST_F(SharedSsh, ControlPathTellsConnectionsApart) {
  SshAddress base{.host = "h", .port = 2200, .user = "u", .key_path = "/k/a"};
  auto path = ssh_control_path(base, "u@h");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), data_dir() / "ssh");
  EXPECT_EQ(ssh_control_path(base, "u@h"), path) << "the same connection, the same socket";

  struct Case {
    const char* what;
    SshAddress address;
    std::string destination;
  } others[] = {
      {"host", base, "u@h2"},
      {"user", base, "v@h"},
      {"port", {.host = "h", .port = 2201, .user = "u", .key_path = "/k/a"}, "u@h"},
      {"default port", {.host = "h", .user = "u", .key_path = "/k/a"}, "u@h"},
      {"key", {.host = "h", .port = 2200, .user = "u", .key_path = "/k/b"}, "u@h"},
      {"no key", {.host = "h", .port = 2200, .user = "u"}, "u@h"},
  };
  for (const auto& c : others) {
    auto other = ssh_control_path(c.address, c.destination);
    ASSERT_TRUE(other) << c.what;
    EXPECT_NE(*other, *path) << c.what;
  }
}

// The folder is first loosened to 0755, and ssh_control_path must narrow it back to 0700.
TEST_F(SharedSsh, SocketFolderIsPrivateAndLongPathsAreNotShared) {
  fs::create_directories(data_dir() / "ssh");
  fs::permissions(data_dir() / "ssh", fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  SshAddress a{.host = "h"};
  ASSERT_TRUE(ssh_control_path(a, "h"));
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A home deep enough that the socket's name would not fit.
  auto deep = home() / std::string(80, 'd');
  fs::create_directories(deep);
  // HOME is restored before the expectations are checked, so the rest of the run sees the real
  // value.
  std::string old = std::getenv("HOME");
  ::setenv("HOME", deep.c_str(), 1);
  auto none = ssh_control_path(a, "h");
  process::Invocation plan = ssh_command(a, "h", "true");
  auto before = plan.args;
  share_ssh_connection(plan, a, "h");
  ::setenv("HOME", old.c_str(), 1);
  EXPECT_FALSE(none);
  EXPECT_EQ(plan.args, before) << "an unshared run keeps its command line";
}

// On one machine, agent a's folder does not exist, b and d run in tmux, and c has only a fresh
// settings file. Asked one by one, they take four remote sessions. Once they are saved in the
// registry, asking by id sends one combined run for all four, and each answer must match its
// one-by-one text. Every run, discovery included, shares one login.
TEST_F(SharedSsh, MachinesAgentsAreAskedInOneRunOnOneConnection) {
  SshRig& rig = start_rig();
  auto home_r = rig.remote_home();
  auto active = home_r / ".claude-sales";
  auto also_active = home_r / "srv" / ".claude-ops";
  auto sleeping = home_r / ".claude-idle";
  auto stopped = home_r / ".claude-gone";
  write(active / "projects" / "p" / "s.jsonl", "{\"model\":\"claude-sonnet-4\"}\n");
  write(sleeping / "settings.json", "{}");
  ASSERT_GT(rig.start_claude_in_tmux("novra-sales", active), 0);
  ASSERT_GT(rig.start_claude_in_tmux("novra-ops", also_active, {"--model", "claude-opus-4"}), 0);
  std::vector<Agent> agents = {agent("a", connector(rig, stopped)), agent("b", connector(rig, active)),
                               agent("c", connector(rig, sleeping)), agent("d", connector(rig, also_active))};

  // Each on its own first (none is in the registry): the answers to match.
  std::vector<std::string> alone;
  // None of these agents is in the registry yet, so agent_status_of asks for each one on its own.
  for (const auto& a : agents) alone.push_back(text_of(agent_status_of(a)));
  EXPECT_NE(alone[0].find("\"stopped\""), std::string::npos) << alone[0];
  EXPECT_NE(alone[1].find("\"active\""), std::string::npos) << alone[1];
  EXPECT_NE(alone[2].find("\"sleeping\""), std::string::npos) << alone[2];
  EXPECT_NE(alone[3].find("novra-ops"), std::string::npos) << alone[3];
  EXPECT_EQ(sessions(), 4u);

  save(agents);
  for (size_t i = 0; i < agents.size(); ++i)
    EXPECT_EQ(text_of(agent_status(agents[i].id)), alone[i]) << agents[i].id;
  // The fifth session is the round for all four; the remaining ids are answered from what that run
  // returned.
  EXPECT_EQ(sessions(), 5u) << "one run for the four";

  // Discovery rides on the same connection.
  auto found = discover_agents(SshTarget{.host = rig.host(), .port = rig.port(), .user = rig.user(),
                                         .keyPath = rig.client_key().string()});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(logins(rig), 1u) << rig.sshd_log();
}

// A second key must not reach the master opened with the first. It authenticates on its own, is
// refused, and reports no-connection with ssh's denial in the detail.
TEST_F(SharedSsh, OtherKeyNeverUsesTheSharedConnection) {
  SshRig& rig = start_rig();
  auto cfg = rig.remote_home() / ".claude-x";
  auto good = agent_status_of(agent("a", connector(rig, cfg)));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, "stopped") << good->detail;

  ASSERT_EQ(novra::test::run_quiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                    (home() / "other_key").string()}),
            0);
  Connector other = connector(rig, cfg);
  other.keyPath = (home() / "other_key").string();
  auto refused = agent_status_of(agent("b", other));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, "no-connection");
  EXPECT_NE(refused->detail.find("Permission denied"), std::string::npos) << refused->detail;
}

TEST_F(SharedSsh, DeadMasterOrStaleSocketDoesNotFailStatus) {
  SshRig& rig = start_rig();
  auto a = agent("a", connector(rig, rig.remote_home() / ".claude-x"));
  auto socket = ssh_control_path(address(rig), destination(rig));
  ASSERT_TRUE(socket);

  // A socket file nobody listens on, as a crashed master leaves it.
  {
    // bind creates the socket file at the control path. Without listen, any connect to it is
    // refused, which is the state a dead master leaves behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket->c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto first = agent_status_of(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "stopped") << first->detail;

  // The master that replaced it is killed; its socket stays behind.
  auto masters = SshRig::processes_mentioning(socket->string());
  ASSERT_EQ(masters.size(), 1u);
  ::kill(masters[0], SIGKILL);
  // Waiting for the process to end first means the second status meets a dead master, not one that
  // is still shutting down. The two logins show that a new master was started each time.
  ASSERT_TRUE(wait_gone(masters[0]));
  ASSERT_TRUE(fs::is_socket(*socket));
  auto second = agent_status_of(a);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "stopped") << second->detail;
  EXPECT_EQ(logins(rig), 2u);
}

// Two rigs give two masters, each with the socket folder on its command line. Closing must end
// both and leave no socket file in the folder.
TEST_F(SharedSsh, ClosingEndsEveryMaster) {
  SshRig& one = start_rig();
  SshRig& two = start_rig();
  for (SshRig* rig : {&one, &two}) {
    auto s = agent_status_of(agent("a", connector(*rig, rig->remote_home() / ".claude-x")));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, "stopped") << s->detail;
  }
  auto folder = (data_dir() / "ssh").string();
  EXPECT_EQ(SshRig::processes_mentioning(folder).size(), 2u);
  close_shared_ssh_connections();
  EXPECT_TRUE(SshRig::processes_mentioning(folder).empty());
  for (const auto& e : fs::directory_iterator(folder)) EXPECT_FALSE(fs::is_socket(e.path())) << e.path();
}

TEST_F(SharedSsh, BlocksFinishedBeforeTheLimitAreKept) {
  SshRig& rig = start_rig();
  auto first = rig.remote_home() / ".claude-first";
  auto stuck = rig.remote_home() / ".claude-stuck";
  // The newest session file is a pipe nobody writes: reading its tail
  // never ends, as on a hung network folder.
  fs::create_directories(stuck / "projects" / "p");
  ASSERT_EQ(::mkfifo((stuck / "projects" / "p" / "s.jsonl").c_str(), 0600), 0);
  // "stuck"'s part of the combined round never ends. "first" still comes back stopped, because its
  // block finished before the time limit and is kept, so the whole round does not fail with it.
  save({agent("first", connector(rig, first)), agent("stuck", connector(rig, stuck))});

  auto s = agent_status("first");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "stopped") << s->detail;
}

TEST_F(SharedSsh, ControlActionDropsKeptAnswers) {
  SshRig& rig = start_rig();
  auto first = rig.remote_home() / ".claude-first";
  auto sales = rig.remote_home() / ".claude-sales";
  save({agent("first", connector(rig, first)), agent("ssh:sales", connector(rig, sales))});
  // The round for "first" also answered "ssh:sales" as stopped and kept that answer. The start
  // below must drop it; otherwise the later status would return the stale stopped instead of
  // asking again.
  ASSERT_EQ(agent_status("first")->status, "stopped");  // "sales" was asked too

  // The remote script opens a detached tmux session with the agent's folder as CLAUDE_CONFIG_DIR,
  // runs the program from NOVRA_TEST_BIN_DIR, and prints "started".
  write(rig.remote_home() / "start-sales.sh",
        "tmux new-session -d -s sales -e CLAUDE_CONFIG_DIR='" + sales.string() + "' '" +
            NOVRA_TEST_BIN_DIR + "/claude'\necho started\n");
  platform::HeadlessShell shell;
  auto started = agent_control_real(shell, "ssh:sales", "start", false);
  ASSERT_TRUE(started) << started.error();
  // The pane's process becomes "claude" once it has started; a loaded
  // machine may take a while.
  auto runs = [&] {
    // Among the processes whose environment holds this folder, one must have the program's name in
    // /proc/<pid>/comm; wait_until keeps polling until it does.
    for (pid_t p : SshRig::processes_with_env("CLAUDE_CONFIG_DIR=" + sales.string())) {
      std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "claude") return true;
    }
    return false;
  };
  ASSERT_TRUE(novra::test::wait_until(runs));
  auto after = agent_status("ssh:sales");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "active") << after->detail;
}

TEST_F(SharedSsh, TwoMachinesAreAskedAtOnce) {
  // Each machine's run waits for the other's inside the remote shell: one
  // reads a pipe the other writes. Asked one after the other, the first run
  // would wait until its time limit.
  auto meeting = home() / "meeting";
  ASSERT_EQ(::mkfifo(meeting.c_str(), 0600), 0);
  // Rig 0's prelude blocks on the FIFO until rig 1's prelude writes to it. Both run on this host,
  // so both can open the pipe in the local temp home.
  SshRig& one = start_rig("cat '" + meeting.string() + "' >/dev/null");
  SshRig& two = start_rig("echo here > '" + meeting.string() + "'");
  save({agent("one", connector(one, one.remote_home() / ".claude-x")),
        agent("two", connector(two, two.remote_home() / ".claude-y"))});

  auto a = agent_status("one");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, "stopped") << a->detail;
  auto b = agent_status("two");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, "stopped") << b->detail;
  // One session per machine shows that the first agent_status call asked both machines in
  // parallel, and that "two" was answered from its kept round.
  EXPECT_EQ(sessions(0), 1u);
  EXPECT_EQ(sessions(1), 1u) << "the second machine's answer came from its round";
}

}  // namespace
}  // namespace novra::agents::test
