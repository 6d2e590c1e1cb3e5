// The call debug log: appended lines with the time of day, through the
// dispatcher as the window calls it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>

#include "commands/dispatcher.hpp"
#include "files/call_debug_log.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace novra;

namespace {

// Sends call_debug_log through the dispatcher and blocks on the future until the respond callback
// has set it, whichever thread runs that callback.
commands::Answer call(commands::Dispatcher& d, const std::string& line) {
  std::promise<commands::Answer> answer;
  commands::Call c;
  c.name = "call_debug_log";
  c.args = {{"line", line}};
  c.respond = [&](commands::Answer a) { answer.set_value(std::move(a)); };
  d.call(std::move(c));
  return answer.get_future().get();
}

}  // namespace

TEST(CallDebugLog, AppendsTimedLinesInCallOrder) {
  novra::test::TempHome home;
  platform::HeadlessShell shell;
  commands::Dispatcher d(shell);
  auto first = call(d, "first");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.text, "null");
  // A line containing a newline is written as is. Only its start gets a time stamp, as the regex
  // below requires.
  EXPECT_TRUE(call(d, "two\nlines").ok);
  std::string text = novra::test::read_file(home.data_dir() / "call-debug.log");
  static const std::regex expected(R"(^\d\d:\d\d:\d\d\.\d{3} first\n\d\d:\d\d:\d\d\.\d{3} two\nlines\n$)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(CallDebugLog, WithoutADataFolderWritesToTheWorkingFolder) {
  novra::test::TempHome home;
  // A file where the data folder should be: it cannot be made.
  novra::test::write_file(home.data_dir(), "not a folder");
  fs::path work = home.path() / "work";
  fs::create_directories(work);
  fs::path before = fs::current_path();
  fs::current_path(work);
  files::call_debug_log("x");
  // The previous working folder is restored before any check, so a failed expectation does not
  // leave later tests running in work/.
  fs::current_path(before);
  std::string text = novra::test::read_file(work / "novra-call-debug.log");
  EXPECT_TRUE(text.ends_with(" x\n")) << text;
}
