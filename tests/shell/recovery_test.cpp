#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/atomic_write.hpp"
#include "support/temp_home.hpp"

namespace novra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class Recovery : public test::TempHomeTest {
 protected:
  void SetUp() override {
    dir = home.data_dir();
    fs::create_directories(dir);
  }
  std::string log() const { return read_file(dir / "logs" / "app.log"); }
  fs::path dir;
};

// What the folder holds before the repair, and what must hold after it.
struct RecoveryCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path → content
  std::vector<std::pair<std::string, std::string>> after;  // relative path → content ("" = must be missing)
  const char* log_fragment;                                // "" = nothing logged
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

const RecoveryCase kCases[] = {
    {"set-aside file beside a missing target goes back",
     {{"agents.json.zamena-4711-0", "old"}},
     {{"agents.json", "old"}, {"agents.json.zamena-4711-0", ""}},
     "/agents.json: восстановлен из отложенной копии после аварии"},
    {"set-aside file beside an existing target is deleted silently",
     {{"agents.json", "new"}, {"agents.json.zamena-4711-0", "old"}},
     {{"agents.json", "new"}, {"agents.json.zamena-4711-0", ""}},
     ""},
    {"user files that merely look similar are left alone",
     {{"отчёт.zamena-1.pdf", "pdf"},
      {"x.zamena-12-ab", "a"},
      {"x.zamena-1-2.bak", "b"},
      {".zamena-1-2", "c"},
      {"x.zamena--2", "d"},
      {"x.zamena-1-", "e"}},
     {{"отчёт.zamena-1.pdf", "pdf"},
      {"отчёт", ""},
      {"x.zamena-12-ab", "a"},
      {"x.zamena-1-2.bak", "b"},
      {".zamena-1-2", "c"},
      {"x.zamena--2", "d"},
      {"x.zamena-1-", "e"},
      {"x", ""}},
     ""},
    {"a name written twice over is restored to its own target",
     {{"x.zamena-1-2.zamena-3-4", "inner"}},
     {{"x.zamena-1-2", "inner"}, {"x", ""}},
     "x.zamena-1-2: восстановлен"},
    {"temporary leftovers are not touched",
     {{"agents.json.tmp-4711-3", "partial"}},
     {{"agents.json.tmp-4711-3", "partial"}, {"agents.json", ""}},
     ""},
    {"three levels down is repaired, four levels down is not",
     {{"history/a/b/chat.json.zamena-9-0", "three"}, {"history/a/b/c/chat.json.zamena-9-0", "four"}},
     {{"history/a/b/chat.json", "three"},
      {"history/a/b/c/chat.json.zamena-9-0", "four"},
      {"history/a/b/c/chat.json", ""}},
     "history/a/b/chat.json: восстановлен"},
    {"a name that is not UTF-8 is restored too",
     {{"\xff\xfe.json.zamena-5-1", "bytes"}},
     {{"\xff\xfe.json", "bytes"}},
     ": восстановлен из отложенной копии после аварии"},
};

class RecoveryTable : public Recovery, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryTable, PutsBackOrDeletesOnlyWhatTheWriterSetAside) {
  const auto& c = GetParam();
  for (const auto& [rel, content] : c.files) write_file(dir / rel, content);
  recover_interrupted_writes(dir);
  for (const auto& [rel, content] : c.after) {
    if (content.empty()) {
      EXPECT_FALSE(fs::exists(dir / rel)) << rel;
    } else {
      EXPECT_EQ(read_file(dir / rel), content) << rel;
    }
  }
  if (*c.log_fragment) {
    EXPECT_NE(log().find(c.log_fragment), std::string::npos) << log();
  } else {
    EXPECT_EQ(log(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RecoveryTable, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

TEST_F(Recovery, NeverFollowsSymbolicLinks) {
  // A link to a folder outside the data folder, and a link that carries a
  // set-aside name: neither may be descended into, renamed or deleted.
  fs::path outside = home.path() / "outside";
  write_file(outside / "doc.zamena-1-0", "outside");
  fs::create_directory_symlink(outside, dir / "linked");
  write_file(home.path() / "real", "real");
  fs::create_symlink(home.path() / "real", dir / "agents.json.zamena-1-0");
  write_file(home.path() / "present", "present");
  fs::create_symlink(home.path() / "present", dir / "history.json.zamena-1-0");
  write_file(dir / "history.json", "current");

  recover_interrupted_writes(dir);

  EXPECT_EQ(read_file(outside / "doc.zamena-1-0"), "outside");
  EXPECT_FALSE(fs::exists(outside / "doc"));
  EXPECT_TRUE(fs::is_symlink(dir / "agents.json.zamena-1-0"));
  EXPECT_FALSE(fs::exists(dir / "agents.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "history.json.zamena-1-0"));
  EXPECT_EQ(read_file(home.path() / "present"), "present");
  EXPECT_EQ(log(), "");
}

TEST_F(Recovery, StartUpStepRepairsTheDataFolder) {
  write_file(dir / "session.json.zamena-77-3", "signed in");
  recover_data_folder();
  EXPECT_EQ(read_file(dir / "session.json"), "signed in");
}

// A process that has ended and been waited for: its pid names no process.
pid_t gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A process that lives until the object goes: a writer still at work.
struct LiveProcess {
  int wake[2] = {-1, -1};
  pid_t pid = -1;
  LiveProcess() {
    if (::pipe(wake) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      char c;
      ::close(wake[1]);
      (void)!::read(wake[0], &c, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(wake[0]);
  }
  ~LiveProcess() {
    ::close(wake[1]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(Recovery, StartUpRemovesTheTemporariesOfWritersThatAreGone) {
  LiveProcess live;
  ASSERT_GT(live.pid, 0);
  const std::string dead = std::to_string(gone_pid());
  const std::string alive = std::to_string(live.pid);
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string rel;
    bool removed;
  } cases[] = {
      {"agents.json.tmp-" + dead + "-0", true},
      {"history/a1.json.tmp-" + dead + "-17", true},
      {"history/a/b/chat.json.tmp-" + dead + "-1", true},      // three levels down
      {"file.tmp-" + dead + "-3", true},                       // a name that was not UTF-8
      {"history/a/b/c/chat.json.tmp-" + dead + "-1", false},   // four levels down
      {"agents.json.tmp-" + alive + "-4", false},              // another process still writing
      {"session.json.tmp-" + self + "-0", false},              // this process
      {"files/20260101-000000-000-x.tmp-" + dead + "-1", false},  // the user's stored file
      {"x.tmp-" + dead + "-ab", false},                        // names that merely look similar
      {"x.tmp-" + dead + "-1.bak", false},
      {".tmp-" + dead + "-1", false},
      {"config.json.tmp", false},
  };
  for (const auto& c : cases) write_file(dir / c.rel, "whole copy");
  // A copy a failed save kept and named to the user.
  write_file(dir / ("pairing.json.tmp-" + dead + "-2"), "kept");
  ::chmod((dir / ("pairing.json.tmp-" + dead + "-2")).c_str(), 0400);
  // A link named like a temporary is not the writer's.
  write_file(home.path() / "elsewhere", "elsewhere");
  fs::create_symlink(home.path() / "elsewhere", dir / ("devices.json.tmp-" + dead + "-5"));

  recover_data_folder();

  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.rel), !c.removed) << c.rel;
  EXPECT_EQ(read_file(dir / ("pairing.json.tmp-" + dead + "-2")), "kept");
  EXPECT_TRUE(fs::is_symlink(dir / ("devices.json.tmp-" + dead + "-5")));
  EXPECT_EQ(read_file(home.path() / "elsewhere"), "elsewhere");
}

TEST_F(Recovery, TemporariesGoOnlyAfterTheSetAsideFileIsBack) {
  const std::string dead = std::to_string(gone_pid());
  // A writer killed between setting the old file aside and putting the new
  // one in place: the old one comes back, the unfinished new one goes.
  write_file(dir / ("agents.json.zamena-" + dead + "-0"), "old");
  write_file(dir / ("agents.json.tmp-" + dead + "-0"), "new, never put in place");
  recover_interrupted_writes(dir);
  EXPECT_TRUE(fs::exists(dir / ("agents.json.tmp-" + dead + "-0"))) << "the repair alone leaves temporaries";
  recover_data_folder();
  EXPECT_EQ(read_file(dir / "agents.json"), "old");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "logs") left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"agents.json"});
}

TEST_F(Recovery, MissingOrUnreadableFolderIsQuiet) {
  recover_interrupted_writes(dir / "no-such-folder");
  write_file(dir / "plain", "x");
  recover_interrupted_writes(dir / "plain");
  EXPECT_EQ(log(), "");
}

TEST_F(Recovery, DepthCountsFromTheCallersLevel) {
  write_file(dir / "a/b/f.zamena-1-0", "x");
  recover_interrupted_writes(dir / "a", 3);  // a is at depth 3, so b would be 4
  EXPECT_TRUE(fs::exists(dir / "a/b/f.zamena-1-0"));
  recover_interrupted_writes(dir / "a", 2);
  EXPECT_EQ(read_file(dir / "a/b/f"), "x");
}

}  // namespace
}  // namespace novra
