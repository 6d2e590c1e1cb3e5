// A private home folder for one test.
//
// Every test that touches the data folder (directly or through app_log and
// the writers) must run with HOME pointing at a fresh temporary folder, never
// at the real one. TempHome makes such a folder, points HOME at it, clears
// USERPROFILE (so only HOME decides), and on destruction puts both variables
// back and removes the folder with everything in it.
//
//   class MyTest : public novra::test::TempHomeTest {};
//   TEST_F(MyTest, Saves) { auto file = home.data_dir() / "agents.json"; ... }
//
// Or as a plain member / local: `novra::test::TempHome home;`.
// Not for tests that change HOME from several threads at once (nothing should).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace novra::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The temporary home folder (exists, empty at first).
  const std::filesystem::path& path() const { return path_; }
  // Where the application's data folder lands: path() / ".novra-agents".
  // Not created here; the code under test creates it.
  std::filesystem::path data_dir() const { return path_ / ".novra-agents"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_userprofile_;
};

// GoogleTest fixture holding a TempHome for each test.
class TempHomeTest : public ::testing::Test {
 protected:
  TempHome home;
};

// Reads a whole file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Writes a whole file, creating parent folders; fails the test on error.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace novra::test
