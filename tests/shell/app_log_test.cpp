/*
 * Tests for app_log and ui_log, which write to logs/app.log under the temporary home's data
 * folder. Each entry is checked to be one line holding a bracketed local time, a bracketed
 * category and the message, in a file only its owner may read or write. The tests also check that
 * line feeds become spaces and that the file moves to app.log.1 once it reaches kLogRotateBytes.
 * Entries are dropped without error when the folder cannot be made, and threads writing at once
 * never mix their lines. ui_log's cleaning of module names and messages is covered too.
 */
#include "shell/app_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace novra {
namespace {

namespace fs = std::filesystem;
using test::read_file;

class AppLog : public test::TempHomeTest {
 protected:
  fs::path log_file() const { return home.data_dir() / "logs" / "app.log"; }
  fs::path old_log() const { return home.data_dir() / "logs" / "app.log.1"; }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(AppLog, OneLineWithTimeCategoryAndMessage) {
  app_log("state", "agents.json: заменён");
  std::string text = read_file(log_file());
  // The time carries seconds and a numeric UTC offset, and the Cyrillic message is written
  // unchanged.
  std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}\] \[state\] agents\.json: заменён\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  struct stat st{};
  ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AppLog, LineFeedsBecomeSpacesCarriageReturnsStay) {
  struct Case {
    std::string message, written;
  };
  const Case cases[] = {
      {"first\nsecond", "first second"},
      {"first\r\nsecond", "first\r second"},
      {"\n", " "},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Removing the file first means each case reads back only its own line.
    fs::remove(log_file());
    app_log("chat", c.message);
    std::string text = read_file(log_file());
    ASSERT_FALSE(text.empty());
    // Nine is the length of "] [chat] ", so the rest is the message and its newline.
    EXPECT_EQ(text.substr(text.find("] [chat] ") + 9), c.written + "\n");
  }
}

TEST_F(AppLog, RotatesAtExactlyTwoMebibytes) {
  struct Case {
    std::uint64_t size;
    bool rotates;
  };
  // Sizes of exactly the limit and seven bytes over it rotate, one byte under it appends. On
  // rotation, the whole previous file replaces the "older" backup, so its size equals c.size.
  for (Case c : {Case{kLogRotateBytes, true}, Case{kLogRotateBytes - 1, false}, Case{kLogRotateBytes + 7, true}}) {
    test::write_file(log_file(), std::string(c.size, 'x'));
    test::write_file(old_log(), "older");
    app_log("state", "after");
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(old_log()), c.size);
      auto lines = lines_of(read_file(log_file()));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with("[state] after"));
    } else {
      EXPECT_EQ(read_file(old_log()), "older");
      EXPECT_GT(fs::file_size(log_file()), c.size);
    }
  }
}

TEST_F(AppLog, UnusableDataFolderDropsTheEntryQuietly) {
  // With a plain file where the data folder should be, no logs folder can be made. app_log must
  // neither fail loudly nor alter that file.
  test::write_file(home.data_dir(), "a file in the way");
  app_log("state", "lost");
  EXPECT_EQ(read_file(home.data_dir()), "a file in the way");

  fs::remove(home.data_dir());
  fs::create_directories(home.data_dir());
  test::write_file(home.data_dir() / "logs", "also in the way");
  app_log("state", "lost");
  EXPECT_EQ(read_file(home.data_dir() / "logs"), "also in the way");
}

TEST_F(AppLog, ConcurrentEntriesNeverInterleave) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each thread uses its own letter and its own length (100 to 359 bytes), so any mixing of
      // two entries breaks the pattern below.
      std::string body(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) app_log("chat", body);
    });
  for (auto& th : threads) th.join();
  auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  // The back-reference needs one letter repeated through the whole message.
  std::regex whole(R"(\[[^\]]+\] \[chat\] ([a-h])\1+)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST_F(AppLog, UiLogSanitisesModuleAndMessage) {
  struct Case {
    std::string module, msg, category, written;
  };
  const std::string thousand(1000, 'z');
  // Module names keep only letters, digits, '_' and '-', and are cut to 24 characters. With
  // nothing left, the category is plain "ui". Messages are cut by characters, not bytes: 299 'z'
  // plus "жж" is 301 characters and keeps one 'ж'. The tab, the line feed, DEL and U+0085 each
  // become one space.
  const Case cases[] = {
      {"chat view/1", "hi", "ui/chatview1", "hi"},
      {"", "x", "ui", "x"},
      {"!!/..", "x", "ui", "x"},
      {std::string(30, 'm'), "x", "ui/" + std::string(24, 'm'), "x"},
      {"a_b-c", "tab\there", "ui/a_b-c", "tab here"},
      {"m", thousand, "ui/m", std::string(300, 'z')},
      {"m", std::string(299, 'z') + "жж", "ui/m", std::string(299, 'z') + "ж"},
      {"m", "line\none\x7f\xc2\x85" "end", "ui/m", "line one  end"},
  };
  for (const auto& c : cases) {
    fs::remove(log_file());
    ui_log(c.module, c.msg);
    std::string text = read_file(log_file());
    std::string mark = "] [" + c.category + "] ";
    auto at = text.find(mark);
    ASSERT_NE(at, std::string::npos) << c.module << " → " << text;
    EXPECT_EQ(text.substr(at + mark.size()), c.written + "\n") << c.module;
  }
}

}  // namespace
}  // namespace novra
