/*
 * Tests write_file_atomic, read_state_file, recover_interrupted_writes and save_failure_message
 * against a fixture that gives each test a temporary home with a data folder and agents.json
 * inside it as the target. ScopedHooks lets a test watch every file operation the writer performs,
 * by FileOp kind and path, and make any of them fail with a chosen errno. An optional second
 * callback receives each retry pause in milliseconds in place of a real sleep. A parameterized
 * table pairs injected faults with the expected disk contents, log text and error text, and says
 * whether a read-only temporary copy must be left behind. The remaining tests check permission
 * bits, the order of operations, locking around the fallback paths and concurrent saves.
 */
#include "shell/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>
#include <vector>

#include "shell/helpers.hpp"
#include "support/temp_home.hpp"

namespace novra {
namespace {

namespace fs = std::filesystem;
using atomic_write_testing::FileOp;
using atomic_write_testing::ScopedHooks;
using test::read_file;

// Two different JSON bodies, so a check can tell whether the old or the new content ended up in
// the target.
const std::string kOld = "{\n  \"agents\": [\"old\"]\n}\n";
const std::string kNew = "{\n  \"agents\": [\"new\", \"newer\"]\n}\n";
// Opening of the sentence an error carries when a temporary copy is kept; tests look for it
// followed by the copy's full path, or require it to be absent.
const std::string kKeepSentence = "Новые данные лежат рядом, в файле ";

class AtomicWrite : public test::TempHomeTest {
 protected:
  void SetUp() override {
    // Each test starts with the data folder created and target naming agents.json inside it; the
    // file itself does not exist until a test writes it.
    dir = home.data_dir();
    fs::create_directories(dir);
    target = dir / "agents.json";
  }
  // Tests compare this with "" to require that a save logged nothing at all.
  std::string log() const { return read_file(home.data_dir() / "logs" / "app.log"); }
  // Files in the folder besides the target and the logs folder.
  std::vector<std::string> leftovers() const {
    // Temporary and set-aside files show up here, so an empty result after a save means the writer
    // removed everything it created besides the target.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != target && e.path().filename() != "logs") out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir, target;
};

// Masks with 07777 rather than 0777, so a setuid, setgid or sticky bit would also make a
// comparison with 0600 fail.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Covers three saves: creating the file, replacing one whose mode was widened to 0644, and writing
// an empty body. After the first two the target must be mode 0600.
TEST_F(AtomicWrite, CreatesAndReplacesPrivatelyWithoutLeftoversOrLog) {
  ASSERT_TRUE(write_file_atomic(target, kOld).has_value());
  EXPECT_EQ(read_file(target), kOld);
  EXPECT_EQ(mode_of(target), 0600u);

  ::chmod(target.c_str(), 0644);  // an older file with wider rights is narrowed
  ASSERT_TRUE(write_file_atomic(target, kNew).has_value());
  EXPECT_EQ(read_file(target), kNew);
  EXPECT_EQ(mode_of(target), 0600u);
  // A clean replacement leaves only the target behind and writes no log line.
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(log(), "");

  ASSERT_TRUE(write_file_atomic(target, "").has_value());  // empty content is content too
  EXPECT_EQ(fs::file_size(target), 0u);
}

// umask is cleared so that a temp file created with default rights would show up wider than 0600.
// The hook records the mode of the path passed with TempWrite and with Rename, and both must
// already be 0600. umask is set back to 022 before the checks.
TEST_F(AtomicWrite, TemporaryFileIsPrivateFromItsFirstMoment) {
  ::umask(0);
  std::vector<mode_t> seen;
  ScopedHooks hooks([&](FileOp op, const fs::path& p) {
    if (op == FileOp::TempWrite || op == FileOp::Rename) seen.push_back(mode_of(p));
    // Returning 0 lets the operation go ahead; a non-zero value is the errno it fails with.
    return 0;
  });
  ASSERT_TRUE(write_file_atomic(target, kNew).has_value());
  ::umask(022);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], 0600u);
  EXPECT_EQ(seen[1], 0600u);
}

// A fault-free save makes exactly five hooked calls: open, write and sync of the temp file, the
// rename, then a sync of the folder.
TEST_F(AtomicWrite, TemporaryNamesAndOrderOfOperations) {
  std::vector<std::pair<FileOp, std::string>> ops;
  ScopedHooks hooks([&](FileOp op, const fs::path& p) {
    ops.emplace_back(op, p.filename().string());
    return 0;
  });
  ASSERT_TRUE(write_file_atomic(target, kNew).has_value());
  ASSERT_EQ(ops.size(), 5u);
  // Temp names are the target name, .tmp-, the process id, a dash and a further suffix; for pid
  // 4242 that gives agents.json.tmp-4242-…
  const std::string prefix = "agents.json.tmp-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(ops[0].second.starts_with(prefix)) << ops[0].second;
  // Flushed before the rename, folder flushed after it.
  EXPECT_EQ(ops[0].first, FileOp::TempOpen);
  EXPECT_EQ(ops[1].first, FileOp::TempWrite);
  EXPECT_EQ(ops[2].first, FileOp::TempSync);
  EXPECT_EQ(ops[3].first, FileOp::Rename);
  EXPECT_EQ(ops[4].first, FileOp::DirSync);

  ops.clear();
  // For this target name the temp file takes the prefix file.tmp- instead of the target name, yet
  // the content still lands under the name that was given.
  ASSERT_TRUE(write_file_atomic(dir / "\xff\xfe.json", kNew).has_value());
  ASSERT_FALSE(ops.empty());
  EXPECT_TRUE(ops[0].second.starts_with("file.tmp-")) << ops[0].second;
  EXPECT_EQ(read_file(dir / "\xff\xfe.json"), kNew);
}

// One failing operation (or a few) and what the user and the disk see.
struct FaultCase {
  // Used only to label the case in test names and in gtest output.
  const char* name;
  bool target_before;                // the target holds kOld before the save
  std::map<FileOp, std::pair<int, int>> faults;  // op → {errno, how many times (-1: always)}
  // Whether write_file_atomic must return a value rather than an error.
  bool ok;
  // Old and New compare the target with kOld or kNew, Missing requires that no file exists at the
  // target, and Damaged skips the content check.
  enum { Old, New, Missing, Damaged } content;
  const char* log_fragment;          // "" when nothing may be logged
  bool temp_kept;                    // the error names the temporary file, which holds kNew
  // Retry pauses in milliseconds the writer must request, in order; empty when no pause is
  // expected.
  std::vector<int> pauses;
  // Substring the error must contain; the empty default matches any error.
  const char* error_fragment = "";
};

// gtest calls this to print a parameter, so a failure shows the case name rather than the struct's
// bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Count meaning the fault fires on every call of that operation.
constexpr int kAlways = -1;

// Read the pauses column with the Rename faults: one failed rename is retried with no pause, three
// failures give pauses of 40 and 80, and a rename that always fails gives 40, 80 and 160 before
// the fallbacks run. The fallbacks are setting the old file aside or writing in place. Rows that
// make InPlaceOpen fail with EFAULT keep the in-place write from saving the day, so the error
// reports the temp-side errno. When the temp file cannot be created but a target exists, the
// content is written in place.
const FaultCase kFaultCases[] = {
    {"temp cannot be created, no target", false, {{FileOp::TempOpen, {EACCES, kAlways}}}, false, FaultCase::Missing,
     "", false, {}, "система отказала в доступе"},
    {"temp cannot be created, target present: written in place", true, {{FileOp::TempOpen, {EACCES, kAlways}}}, true,
     FaultCase::New, "черновик создать не удалось, записан напрямую", false, {}},
    {"disk full while writing temp: old file kept, no in-place write", true,
     {{FileOp::TempWrite, {ENOSPC, kAlways}}, {FileOp::InPlaceOpen, {EFAULT, kAlways}}}, false, FaultCase::Old, "",
     false, {}, "No space left on device (os error 28)"},
    {"quota exceeded on temp: old file kept", true,
     {{FileOp::TempOpen, {EDQUOT, kAlways}}, {FileOp::InPlaceOpen, {EFAULT, kAlways}}}, false, FaultCase::Old, "",
     false, {}, "(os error 122)"},
    {"I/O error on flush of temp: old file kept", true,
     {{FileOp::TempSync, {EIO, kAlways}}, {FileOp::InPlaceOpen, {EFAULT, kAlways}}}, false, FaultCase::Old, "", false,
     {}, "(os error 5)"},
    {"read-only file system: old file kept", true,
     {{FileOp::TempOpen, {EROFS, kAlways}}, {FileOp::InPlaceOpen, {EFAULT, kAlways}}}, false, FaultCase::Old, "",
     false, {}, "(os error 30)"},
    {"temp and in-place both refused: reports the first cause", true,
     {{FileOp::TempOpen, {EACCES, kAlways}}, {FileOp::InPlaceOpen, {EBUSY, kAlways}}}, false, FaultCase::Old, "",
     false, {}, "система отказала в доступе"},
    {"first rename fails, second succeeds at once", true, {{FileOp::Rename, {EBUSY, 1}}}, true, FaultCase::New, "",
     false, {}},
    {"three renames fail", true, {{FileOp::Rename, {EBUSY, 3}}}, true, FaultCase::New, "", false, {40, 80}},
    {"renames keep failing: old file set aside", true, {{FileOp::Rename, {EBUSY, kAlways}}}, true, FaultCase::New,
     "заменён через откладывание прежнего файла", false, {40, 80, 160}},
    {"set-aside refused: written in place", true,
     {{FileOp::Rename, {EBUSY, kAlways}}, {FileOp::AsideRename, {EBUSY, kAlways}}}, true, FaultCase::New,
     "записан поверх без атомарности", false, {40, 80, 160}},
    {"new file cannot take the place, old one goes back, then in place", true,
     {{FileOp::Rename, {EBUSY, kAlways}}, {FileOp::PlaceRename, {EBUSY, kAlways}}}, true, FaultCase::New,
     "записан поверх без атомарности", false, {40, 80, 160}},
    {"old file cannot go back: target missing, temp kept", true,
     {{FileOp::Rename, {EBUSY, kAlways}},
      {FileOp::PlaceRename, {EBUSY, kAlways}},
      {FileOp::RestoreRename, {EBUSY, kAlways}}},
     false, FaultCase::Missing, "вернуть прежний файл не удалось, он лежит в", true, {40, 80, 160},
     "Device or resource busy (os error 16)"},
    {"in-place write fails: temp kept and named", true,
     {{FileOp::Rename, {EBUSY, kAlways}},
      {FileOp::AsideRename, {EBUSY, kAlways}},
      {FileOp::InPlaceWrite, {ENOSPC, kAlways}}},
     false, FaultCase::Damaged, "НЕ СОХРАНЕНО: Не удалось сохранить список агентов", true, {40, 80, 160},
     "(os error 28)"},
    {"renames fail for a new file: temp kept and named", false, {{FileOp::Rename, {EACCES, kAlways}}}, false,
     FaultCase::Missing, "НЕ СОХРАНЕНО", true, {40, 80, 160}, "система отказала в доступе"},
};

// One instance per FaultCase, reusing the AtomicWrite set-up.
class AtomicWriteFaults : public AtomicWrite, public ::testing::WithParamInterface<FaultCase> {};

// Arms the case's faults, saves kNew and then checks the result, the target's content and mode,
// the pauses, the log, the error text and any temp file that was kept.
TEST_P(AtomicWriteFaults, OutcomeOnDisk) {
  const FaultCase& c = GetParam();
  if (c.target_before) test::write_file(target, kOld);
  std::map<FileOp, int> calls;
  std::vector<int> pauses;
  ScopedHooks hooks(
      [&](FileOp op, const fs::path&) {
        // n is the number of earlier calls for this op. With times 1, Rename fails on call 0 and
        // succeeds on call 1; with kAlways it fails every time.
        int n = calls[op]++;
        auto it = c.faults.find(op);
        if (it == c.faults.end()) return 0;
        auto [err, times] = it->second;
        return times == kAlways || n < times ? err : 0;
      },
      [&](int ms) { pauses.push_back(ms); });

  auto result = write_file_atomic(target, kNew);
  EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error());
  switch (c.content) {
    case FaultCase::Old:
      EXPECT_EQ(read_file(target), kOld);
      break;
    case FaultCase::Damaged:  // an in-place write failed half-way; the temp file saves the day
      break;
    case FaultCase::New:
      EXPECT_EQ(read_file(target), kNew);
      EXPECT_EQ(mode_of(target), 0600u);
      break;
    case FaultCase::Missing:
      EXPECT_FALSE(fs::exists(target));
      break;
  }
  EXPECT_EQ(pauses, c.pauses);
  std::string log_text = log();
  // An empty fragment demands an empty log, so a case that logs unexpectedly fails.
  if (*c.log_fragment) {
    EXPECT_NE(log_text.find(c.log_fragment), std::string::npos) << log_text;
  } else {
    EXPECT_EQ(log_text, "");
  }

  if (!result) {
    EXPECT_NE(result.error().find(c.error_fragment), std::string::npos) << result.error();
    // Whatever the cause, every failure message starts with the same fixed wording for agents.json
    // followed by the target path in parentheses.
    EXPECT_TRUE(result.error().starts_with("Не удалось сохранить список агентов (" + target.string() + ")"))
        << result.error();
  }
  // Only names containing .tmp- count here; other leftovers, such as a set-aside copy, are not
  // checked by this test.
  std::vector<std::string> temps;
  for (const auto& name : leftovers())
    if (name.find(".tmp-") != std::string::npos) temps.push_back(name);
  if (c.temp_kept) {
    // A kept copy must hold kNew, be mode 0400 and be named in the error on a line of its own,
    // with its full path inside the keep sentence.
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(read_file(dir / temps[0]), kNew);
    EXPECT_EQ(mode_of(dir / temps[0]), 0400u) << "read-only: kept by the start-up clean-up";
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("\n" + kKeepSentence + (dir / temps[0]).string() +
                                  " — не удаляйте его, из него всё восстанавливается."),
              std::string::npos)
        << result.error();
  } else {
    EXPECT_TRUE(temps.empty()) << temps[0];
    // When no copy is kept, the error must not point the user at one.
    if (!result) {
      EXPECT_EQ(result.error().find(kKeepSentence), std::string::npos);
    }
  }
}

// Builds test names from the case name, turning every character that is not a letter or digit into
// an underscore, because gtest allows only those in names.
INSTANTIATE_TEST_SUITE_P(Table, AtomicWriteFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) {
                           std::string n;
                           for (char ch : std::string(info.param.name)) n += std::isalnum(ch) ? ch : '_';
                           return n;
                         });

// Failing Rename, PlaceRename and RestoreRename leaves the old file set aside and no target. The
// hooks go out of scope before recover_interrupted_writes runs, so recovery works unhooked and
// must bring kOld back.
TEST_F(AtomicWrite, OldFileThatCouldNotGoBackIsRestoredAtNextStart) {
  test::write_file(target, kOld);
  {
    ScopedHooks hooks(
        [](FileOp op, const fs::path&) {
          return op == FileOp::Rename || op == FileOp::PlaceRename || op == FileOp::RestoreRename ? EBUSY : 0;
        },
        [](int) {});
    ASSERT_FALSE(write_file_atomic(target, kNew).has_value());
  }
  ASSERT_FALSE(fs::exists(target));
  recover_interrupted_writes(dir);
  EXPECT_EQ(read_file(target), kOld);
}

// Rename and AsideRename always fail, which forces the in-place write. At each operation the hook
// probes state_files_lock with try_lock_shared. Readers may enter during the temp write and while
// renames are retried, but not during setting aside or the in-place write.
TEST_F(AtomicWrite, FallbackHoldsTheStateLockExclusivelyOrdinaryPathNot) {
  test::write_file(target, kOld);
  std::map<FileOp, bool> readers_could_enter;
  ScopedHooks hooks(
      [&](FileOp op, const fs::path&) {
        bool entered = state_files_lock().try_lock_shared();
        // Released at once, so the probe itself never holds the lock against the writer.
        if (entered) state_files_lock().unlock_shared();
        readers_could_enter[op] = entered;
        return op == FileOp::Rename || op == FileOp::AsideRename ? EBUSY : 0;
      },
      [](int) {});
  ASSERT_TRUE(write_file_atomic(target, kNew).has_value());
  EXPECT_TRUE(readers_could_enter[FileOp::TempWrite]);
  EXPECT_TRUE(readers_could_enter[FileOp::Rename]);  // no lock while renames are retried
  EXPECT_FALSE(readers_could_enter[FileOp::AsideRename]);
  EXPECT_FALSE(readers_could_enter[FileOp::InPlaceWrite]);
}

// A missing file gives an empty optional and an existing one gives its content. A folder fails
// with the os_error_text of EISDIR, and a symlink fails with ELOOP instead of being followed.
TEST_F(AtomicWrite, ReadStateFile) {
  EXPECT_EQ(read_state_file(target).value(), std::nullopt);
  test::write_file(target, kOld);
  EXPECT_EQ(read_state_file(target).value(), kOld);
  auto err = read_state_file(dir);  // a folder cannot be read as a file
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), os_error_text(EISDIR));
  // Read as they are written: a link is not followed, wherever it points.
  fs::path link = dir / "session.json";
  fs::create_symlink(target, link);
  auto linked = read_state_file(link);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), os_error_text(ELOOP));
}

// Eight threads each save 50 times to their own file. Every file must end with the last value 49
// and no temp file may remain, so concurrent saves to different files must not clash.
TEST_F(AtomicWrite, ConcurrentSavesOfDifferentFiles) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = write_file_atomic(dir / ("f" + std::to_string(t) + ".json"), std::to_string(i));
        ASSERT_TRUE(r.has_value()) << r.error();
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(read_file(dir / ("f" + std::to_string(t) + ".json")), "49");
  EXPECT_EQ(leftovers().size(), 8u);  // just the eight files
}

// The message picks a label from the path. In the data folder, session.json, agents.json and
// config.json each get their own label, here prefs.json counts as settings, and files under the
// data folder's history get the conversation label. Other paths, including Agents.json and
// notes.txt in a history folder outside it, get the generic label. EACCES and EPERM add an
// explanation and file-specific advice, while other errors append os_error_text.
TEST(SaveFailureMessage, NamesTheDataAndAdvises) {
  struct Case {
    std::string path;
    int err;
    std::string expected;
  };
  // Shared text for EACCES and EPERM, placed between the label with its path and the advice that
  // depends on the file.
  const std::string denied_middle =
      ": система отказала в доступе.\nОбычно файл держит другая программа или он создан другим пользователем "
      "системы — так бывает после запуска приложения через sudo.\n";
  const std::string keep_advice =
      "Закройте программу, которая держит файл (антивирус, облачную синхронизацию), и повторите. Сам файл НЕ "
      "удаляйте — в нём ваши данные.";
  const Case cases[] = {
      {"/h/.novra-agents/session.json", EACCES,
       "Не удалось сохранить вход в аккаунт (/h/.novra-agents/session.json)" + denied_middle +
           "Закройте NOVRA полностью, включая значок у часов, удалите этот файл и запустите приложение заново — вход "
           "нужно будет выполнить ещё раз."},
      {"/h/.novra-agents/agents.json", EPERM,
       "Не удалось сохранить список агентов (/h/.novra-agents/agents.json)" + denied_middle + keep_advice},
      {"/h/.novra-agents/config.json", ENOSPC,
       "Не удалось сохранить настройки (/h/.novra-agents/config.json): No space left on device (os error 28)"},
      {"/h/prefs.json", EIO, "Не удалось сохранить настройки (/h/prefs.json): Input/output error (os error 5)"},
      {"/h/.novra-agents/history/notes.json", EIO,
       "Не удалось сохранить переписку (/h/.novra-agents/history/notes.json): Input/output error (os error 5)"},
      {"/h/other/history.json", EIO,
       "Не удалось сохранить данные (/h/other/history.json): Input/output error (os error 5)"},
      {"/h/history/notes.txt", EIO, "Не удалось сохранить данные (/h/history/notes.txt): Input/output error (os error 5)"},
      {"/h/Agents.json", EIO, "Не удалось сохранить данные (/h/Agents.json): Input/output error (os error 5)"},
      {"/h/\xff.json", EIO, "Не удалось сохранить данные (/h/\xEF\xBF\xBD.json): Input/output error (os error 5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(save_failure_message(c.path, c.err), c.expected) << c.path;
}

}  // namespace
}  // namespace novra
