/*
 * Tests device_id, which returns the identifier stored in the file device_id under the data folder
 * and writes a new one when that file is missing or blank. A stored id comes back trimmed of
 * surrounding whitespace, but the file is not rewritten. A file that cannot be read, or a data
 * folder that cannot be created, yields an error text instead of a new id. The last two tests race
 * first calls from threads and from forked processes; all of them must agree on one id, and the
 * file must hold that id.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/device_id.hpp"
#include "support/temp_home.hpp"

namespace novra {
namespace {

using test::read_file;
using test::write_file;

class DeviceIdTest : public test::TempHomeTest {
 protected:
  std::filesystem::path file() const { return home.data_dir() / "device_id"; }
};

// Matches the grouped 8-4-4-4-12 lowercase-hex shape of a newly made id; a kept legacy id such as
// abc would not match.
bool looks_like_new_id(const std::string& id) {
  static const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_match(id, shape);
}

TEST_F(DeviceIdTest, FreshFolderGetsNewPrivateIdThatStays) {
  auto id = device_id();
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_TRUE(looks_like_new_id(*id)) << *id;
  // The file holds the id alone, with no trailing newline.
  EXPECT_EQ(read_file(file()), *id);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(device_id().value_or(""), *id);

  // Removing the file forces a second id, which must differ from the first.
  std::filesystem::remove(file());
  auto next = device_id();
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(*next, *id);
  // Only the id itself is left in the folder: no temporary files.
  int entries = 0;
  // Only the id file may remain in the folder.
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(DeviceIdTest, StoredContentIsTrimmedAndKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"  abc \n", "abc"},
      {"\t" "0f" "\r\n", "0f"},
      {"\xe3\x80\x80id-from-old-version\xc2\xa0", "id-from-old-version"},  // Unicode spaces
  };
  // Whitespace is cut from both ends, including the non-ASCII kinds in the last case, and the file
  // keeps its original bytes.
  for (const auto& [content, id] : cases) {
    write_file(file(), content);
    EXPECT_EQ(device_id().value_or("<error>"), id);
    EXPECT_EQ(read_file(file()), content) << "a found id must not be rewritten";
  }
}

TEST_F(DeviceIdTest, BlankFileIsReplaced) {
  // Empty or whitespace-only content counts as no id, so a new one is written over it.
  for (std::string blank : {"", "   ", " \n\n \t"}) {
    write_file(file(), blank);
    auto id = device_id();
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(looks_like_new_id(*id));
    EXPECT_EQ(read_file(file()), *id);
  }
}

// Invalid UTF-8 is a read error, not a blank file, and the file is left as it was. A folder at the
// file's path fails inside the OS, so that error text carries an os error part.
TEST_F(DeviceIdTest, UnreadableFileIsAnErrorAndLeftAlone) {
  write_file(file(), "\xff\xfe id");
  auto id = device_id();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().rfind("Чтение device_id: ", 0), 0u) << id.error();
  EXPECT_EQ(read_file(file()), "\xff\xfe id");

  std::filesystem::remove(file());
  std::filesystem::create_directories(file() / "sub");
  id = device_id();
  ASSERT_FALSE(id.has_value());
  EXPECT_NE(id.error().find("Чтение device_id: "), std::string::npos) << id.error();
  EXPECT_NE(id.error().find("os error"), std::string::npos) << id.error();
}

TEST_F(DeviceIdTest, DataFolderErrorIsPassedOn) {
  // A file where the data folder should be.
  write_file(home.data_dir(), "not a folder");
  // The failure to create the data folder is returned as the error instead of an id.
  auto id = device_id();
  ASSERT_FALSE(id.has_value());
  EXPECT_NE(id.error().find("Не удалось создать"), std::string::npos) << id.error();
}

// Eight threads call device_id on a fresh folder at once; they must all get one id, and it must be
// the stored one.
TEST_F(DeviceIdTest, ConcurrentFirstCallsInThreadsAgree) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& out : ids) threads.emplace_back([&out] { out = device_id().value_or("<error>"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(read_file(file()), ids[0]);
}

TEST_F(DeviceIdTest, ConcurrentFirstCallsInProcessesAgree) {
  // Several processes race for the first id; each reports what it got.
  constexpr int kChildren = 6;
  // go serves as a start barrier, and results is a shared channel where each child writes one
  // line.
  int go[2], results[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      // The read blocks until every write end of go is closed; it then returns 0, so all children
      // start together.
      char c;
      (void)!::read(go[0], &c, 1);  // wait until every child exists
      auto id = device_id();
      std::string line = (id ? *id : "<error>") + "\n";
      (void)!::write(results[1], line.data(), line.size());
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases all children at once
  ::close(results[1]);
  // The parent has closed its results write end, so reading ends at end-of-file once every child
  // has exited and dropped its copy.
  std::string all;
  char buf[512];
  for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) all.append(buf, n);
  ::close(results[0]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::set<std::string> distinct;
  std::size_t lines = 0;
  // Splits the output at newlines; each child wrote exactly one line, so the count must equal
  // kChildren.
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    distinct.insert(all.substr(start, end - start));
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kChildren));
  ASSERT_EQ(distinct.size(), 1u) << all;
  EXPECT_TRUE(looks_like_new_id(*distinct.begin()));
  EXPECT_EQ(read_file(file()), *distinct.begin());
}

}  // namespace
}  // namespace novra
