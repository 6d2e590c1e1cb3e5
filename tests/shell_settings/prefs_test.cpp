/*
 * Checks the local prefs store against a temporary home: where prefs.json lives, how a read turns
 * a missing, blank, valid or broken file into a value or an error, and how a write lays out the
 * file and handles failures. The read test expects the data folder to be absent before the first
 * read and still absent after it. The write tests count the entries in the data folder to show
 * that no working file stays behind, whether the write succeeds or fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/prefs.hpp"
#include "shell/private_file.hpp"
#include "support/temp_home.hpp"

namespace novra {
namespace {

using nlohmann::json;
using test::read_file;
using test::write_file;

class PrefsTest : public test::TempHomeTest {
 protected:
  // This is the one file every test reads and writes, and it sits in the fixture home's data
  // folder.
  std::filesystem::path file() const { return home.data_dir() / "prefs.json"; }
  // Files and folders are counted alike. The throwing directory_iterator constructor means this
  // may only be called once the data folder exists, that is, after a write.
  int entries_in_data_dir() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(home.data_dir())) {
      (void)e;
      ++n;
    }
    return n;
  }
};

TEST_F(PrefsTest, PathIsInTheDataFolder) {
  EXPECT_EQ(local_prefs_path().value(), file());
}

TEST_F(PrefsTest, ReadsStoredValuesOfAnyKind) {
  const json defaults = {{"folders", json::array()}, {"hidden", json::array()}};
  // Nothing has been written yet, so this is the missing-file case, which gives the defaults
  // rather than an error.
  auto missing = local_prefs_read();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, defaults);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir())) << "reading must create nothing";

  // Blank text counts as missing and gives the defaults. Any other JSON value, even a scalar or
  // null, comes back as stored, and object equality ignores key order.
  const std::pair<std::string, json> cases[] = {
      {"   ", defaults},
      {"\n\t \n", defaults},
      {"5", json(5)},
      {"null", json(nullptr)},
      {"\"text\"", json("text")},
      {"[1, 2]", json::array({1, 2})},
      {R"({"b": {"y": 1, "x": 2}, "a": true})", json{{"a", true}, {"b", {{"x", 2}, {"y", 1}}}}},
  };
  for (const auto& [content, expected] : cases) {
    write_file(file(), content);
    auto got = local_prefs_read();
    ASSERT_TRUE(got.has_value()) << content << ": " << got.error();
    EXPECT_EQ(*got, expected) << content;
  }
}

TEST_F(PrefsTest, BrokenFileIsReportedAndKept) {
  // This object is cut off after its first member, so the parser runs out of input inside it.
  const std::string broken = R"({"folders": [])";
  write_file(file(), broken);
  auto got = local_prefs_read();
  ASSERT_FALSE(got.has_value());
  // The reader's message names the line and the column.
  EXPECT_EQ(got.error(), "Ошибка разбора prefs.json: EOF while parsing an object at line 1 column 14");
  // The failed read leaves the broken bytes on disk unchanged.
  EXPECT_EQ(read_file(file()), broken);

  // Bytes that are not valid UTF-8 fail under a different message prefix from a parse error.
  write_file(file(), "\xff\xff");
  got = local_prefs_read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().rfind("Не удалось прочитать prefs.json: ", 0), 0u) << got.error();
}

TEST_F(PrefsTest, WriteSortsKeysIndentsAndKeepsFilePrivate) {
  // Keys come out sorted at every depth, with two-space indents and no trailing newline, as the
  // exact text below shows.
  ASSERT_TRUE(local_prefs_write(json::parse(R"({"b": [1, {"d": 0, "c": "x"}], "a": null})")).has_value());
  EXPECT_EQ(read_file(file()),
            "{\n  \"a\": null,\n  \"b\": [\n    1,\n    {\n      \"c\": \"x\",\n      \"d\": 0\n    }\n  ]\n}");
  EXPECT_EQ(local_prefs_read().value().begin().key(), "a");

  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the permission bits are compared: 0600 for the file and 0700 for the folder the write
  // created.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(entries_in_data_dir(), 1) << "no temporary file may stay behind";

  // Any JSON value may be stored, and a rewrite replaces it whole.
  ASSERT_TRUE(local_prefs_write(json(7)).has_value());
  EXPECT_EQ(read_file(file()), "7");
  ASSERT_TRUE(local_prefs_write(json{{"w", 2.0}, {"e", json::object()}}).has_value());
  // A float keeps its ".0", and an empty object is written as {}.
  EXPECT_EQ(read_file(file()), "{\n  \"e\": {},\n  \"w\": 2.0\n}");
}

TEST_F(PrefsTest, FailedWritesLeaveTheStoredFile) {
  ASSERT_TRUE(local_prefs_write(json{{"keep", 1}}).has_value());
  const std::string before = read_file(file());
  {
    // While the ScopedFault is alive the write meets ENOSPC, as its error text shows; leaving the
    // block ends it before the checks below.
    private_file_testing::ScopedFault fault([](const std::filesystem::path&) { return ENOSPC; });
    auto r = local_prefs_write(json{{"lost", 2}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Запись prefs: No space left on device (os error 28)");
  }
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(entries_in_data_dir(), 1);

  // A folder in the file's place makes the rename fail.
  std::filesystem::remove(file());
  // A non-empty folder now sits at the target path, so the rename over it cannot succeed.
  std::filesystem::create_directories(file() / "inside");
  auto r = local_prefs_write(json{{"x", 1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Переименование prefs: ", 0), 0u) << r.error();
  EXPECT_EQ(entries_in_data_dir(), 1) << "the temporary file is removed";
}

TEST_F(PrefsTest, FolderThatCannotBeCreated) {
  // A regular file occupies the data folder's path, so the folder cannot be made.
  write_file(home.data_dir(), "a file, not a folder");
  auto r = local_prefs_write(json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Создание каталога: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace novra
