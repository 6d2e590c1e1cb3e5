// The whole-file readers: plain files (whole, or their tail without waiting
// on anything but a regular file), and state files under the state-file
// lock, which never follow a link.
#include "shell/whole_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "shell/atomic_write.hpp"
#include "shell/helpers.hpp"
#include "support/temp_home.hpp"

namespace novra {
namespace {

namespace fs = std::filesystem;

class WholeFile : public test::TempHomeTest {
 protected:
  void SetUp() override {
    dir = home.path() / "files";
    fs::create_directories(dir);
    // Past one read buffer and not a round size, so a reader that stops
    // early or reads past the end would show.
    big = std::string((1 << 20) + 3, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
    test::write_file(dir / "big.txt", big);
    test::write_file(dir / "empty.txt", "");
    fs::create_symlink(dir / "big.txt", dir / "link.txt");
  }
  fs::path dir;
  std::string big;
};

TEST_F(WholeFile, PlainReaderTable) {
  struct Case {
    const char* what;
    fs::path path;
    std::uint64_t limit;
    int error;  // 0: the content is `big` or "" by name
  } cases[] = {
      {"whole file", dir / "big.txt", kNoReadLimit, 0},
      {"at its limit", dir / "big.txt", (1 << 20) + 3, 0},
      {"over the limit", dir / "big.txt", (1 << 20) + 2, EFBIG},
      {"empty", dir / "empty.txt", 0, 0},
      {"through a link", dir / "link.txt", kNoReadLimit, 0},
      {"missing", dir / "none.txt", kNoReadLimit, ENOENT},
      {"a folder", dir, kNoReadLimit, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = read_file_bytes(c.path, c.limit);
    if (c.error) {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error(), c.error);
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << os_error_text(bytes.error());
    EXPECT_EQ(*bytes, c.path.filename() == "empty.txt" ? std::string() : big);
  }
  EXPECT_EQ(read_file_bytes(dir / "link.txt", kNoReadLimit, /*follow_links=*/false).error(), ELOOP);
  EXPECT_EQ(read_whole_file(dir / "none.txt").error(), os_error_text(ENOENT));
}

TEST_F(WholeFile, ReadIntoOneAllocationOfTheFileSize) {
  auto bytes = read_file_bytes(dir / "big.txt");
  ASSERT_TRUE(bytes.has_value());
  // A string grown piece by piece ends with spare room; one sized from the
  // file has the one byte that saw the end.
  EXPECT_EQ(*bytes, big);
  EXPECT_LE(bytes->capacity(), big.size() + 1);
}

TEST_F(WholeFile, FilesWithoutASizeAreReadToTheirEnd) {
  // /proc files report a size of 0 and still have content.
  auto status = read_file_bytes("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  EXPECT_EQ(read_file_bytes("/proc/self/status", 4).error(), EFBIG);

  // A pipe: what the writer sends, however it is split.
  fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { test::write_file(fifo, big); });
  auto piped = read_file_bytes(fifo);
  writer.join();
  ASSERT_TRUE(piped.has_value());
  EXPECT_EQ(*piped, big);
}

TEST_F(WholeFile, TailOfRegularFilesOnly) {
  EXPECT_EQ(read_file_tail(dir / "big.txt", 10).value(), big.substr(big.size() - 10));
  EXPECT_EQ(read_file_tail(dir / "big.txt").value(), big);
  EXPECT_EQ(read_file_tail(dir / "link.txt", big.size() + 1).value(), big);
  EXPECT_EQ(read_file_tail(dir / "empty.txt", 10).value(), "");
  EXPECT_EQ(read_file_tail(dir / "none.txt").error(), ENOENT);
  EXPECT_EQ(read_file_tail(dir).error(), EINVAL);
  // A pipe nobody writes to is turned away at once instead of holding the
  // reader (a configuration folder may hold anything).
  fs::path fifo = dir / "tail-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file_tail(fifo).error(), EINVAL);
}

TEST_F(WholeFile, StateReaderHoldsTheLockAndRefusesLinks) {
  EXPECT_EQ(read_state_file(dir / "none.txt").value(), std::nullopt);
  EXPECT_EQ(read_state_file(dir / "big.txt").value(), big);
  auto linked = read_state_file(dir / "link.txt");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), os_error_text(ELOOP));

  // The shared lock is held for the whole read: a pipe keeps the reader
  // inside until its writer is done, and meanwhile the writer's exclusive
  // hold (for its non-atomic fallbacks) cannot be had.
  fs::path fifo = dir / "state-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<std::optional<std::string>> piped;
  std::thread reader([&] { piped = read_state_file(fifo); });
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the reader has it open
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(state_files_lock().try_lock());
  ASSERT_EQ(::write(fd, "{}", 2), 2);
  ::close(fd);
  reader.join();
  EXPECT_EQ(piped.value(), "{}");
  EXPECT_TRUE(state_files_lock().try_lock());
  state_files_lock().unlock();
}

}  // namespace
}  // namespace novra
