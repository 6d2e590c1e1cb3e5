/*
 * Tests the data-folder resolvers: each must create the same private 0700 folder under an absolute
 * HOME, succeed again on later calls, and report a creation failure with its errno text. The
 * resolvers are called through one function-pointer type from a named table. Other tests cover
 * os_profile_dir when HOME is empty or relative, ensure_dir with nested paths, and several threads
 * making first calls at once.
 */
#include "shell/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "shell/helpers.hpp"
#include "support/temp_home.hpp"

namespace novra {
namespace {

namespace fs = std::filesystem;
using test::TempHomeTest;

using Resolver = Result<fs::path> (*)();

// Pairs a resolver with a name that appears in failure output.
struct NamedResolver {
  const char* name;
  Resolver fn;
};

const NamedResolver kResolvers[] = {
    {"data_dir", data_dir},
    {"ensure_data_dir", ensure_data_dir},
    {"ensure_app_data_dir", ensure_app_data_dir},
    {"support_data_dir", support_data_dir},
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class DataDir : public TempHomeTest {};

// USERPROFILE points to a second absolute folder to show it is ignored while HOME is set. Each
// resolver is called twice, and the second folder must never be created.
TEST_F(DataDir, EveryResolverCreatesTheSamePrivateFolderUnderHome) {
  // USERPROFILE pointing elsewhere must not split the data between folders.
  test::TempHome other;  // a second folder, only to have an absolute path
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("USERPROFILE", other.path().c_str(), 1);
  for (const auto& r : kResolvers) {
    for (int call = 0; call < 2; ++call) {  // twice in a row: same path, success
      auto dir = r.fn();
      ASSERT_TRUE(dir.has_value()) << r.name << ": " << dir.error();
      EXPECT_EQ(*dir, home.data_dir()) << r.name;
    }
  }
  EXPECT_EQ(data_path(), home.data_dir().string());
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_FALSE(fs::exists(other.data_dir()));
}

TEST_F(DataDir, RelativeOrEmptyHomeFallsBackToTheUserDatabase) {
  // Never relative to the working folder; the user database gives the answer.
  for (const char* value : {"", "relative/home"}) {
    ::setenv("HOME", value, 1);
    // Must still be absolute, taken from the user database rather than resolved against the
    // working folder.
    auto profile = os_profile_dir();
    EXPECT_TRUE(profile.is_absolute()) << "HOME='" << value << "' gave " << profile;
  }
}

// A regular file in the folder's place makes creation fail with EEXIST. data_dir names the folder
// by its short name, the other three resolvers by full path, data_path gives "", and the file is
// left untouched.
TEST_F(DataDir, AFileWhereTheFolderShouldBe) {
  test::write_file(home.data_dir(), "not a folder");
  auto short_name = data_dir();
  ASSERT_FALSE(short_name.has_value());
  EXPECT_EQ(short_name.error(), "Не удалось создать .novra-agents: " + os_error_text(EEXIST));
  for (Resolver fn : {ensure_data_dir, ensure_app_data_dir, support_data_dir}) {
    auto full = fn();
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), "Не удалось создать " + home.data_dir().string() + ": " + os_error_text(EEXIST));
  }
  EXPECT_EQ(data_path(), "");
  EXPECT_EQ(test::read_file(home.data_dir()), "not a folder");
}

TEST_F(DataDir, HomeThatIsAFileFailsWithItsCause) {
  test::write_file(home.path() / "plain", "x");
  ::setenv("HOME", (home.path() / "plain").c_str(), 1);
  auto dir = data_dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), "Не удалось создать .novra-agents: " + os_error_text(ENOTDIR));
}

// ensure_dir creates missing parents, gives a new parent mode 0700 and treats an existing folder
// as success. A file in the way yields ENOTDIR, and the message names the display name passed in
// rather than the path.
TEST_F(DataDir, EnsureDirCreatesParentsAndNamesTheDisplayNameOnFailure) {
  auto base = data_dir().value();
  auto deep = ensure_dir(base / "history" / "a" / "b", "history/");
  ASSERT_TRUE(deep.has_value()) << deep.error();
  EXPECT_TRUE(fs::is_directory(base / "history" / "a" / "b"));
  EXPECT_EQ(mode_of(base / "history"), 0700u);
  EXPECT_TRUE(ensure_dir(base / "history", "history/").has_value());  // existing is success

  test::write_file(base / "files", "x");
  auto blocked = ensure_dir(base / "files" / "sub", "files/");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Не удалось создать files/: " + os_error_text(ENOTDIR));
}

// Eight threads alternate between data_dir and ensure_app_data_dir, and every one must return the
// folder's path rather than an error text.
TEST_F(DataDir, ConcurrentFirstCallsAllSucceed) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      auto dir = i % 2 ? data_dir() : ensure_app_data_dir();
      results[i] = dir ? dir->string() : "error: " + dir.error();
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, home.data_dir().string());
}

}  // namespace
}  // namespace novra
