// Looking at folders: the first existing path and the entry-by-entry listing.
#include "shell/dir_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/temp_home.hpp"

namespace novra {
namespace {

// first_existing_path returns the first path in the list that exists, and nothing for an empty
// list or one where no path exists.
TEST(Folders, FirstExistingPathAndListing) {
  novra::test::TempHome home;
  auto dir = home.path() / "d";
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "f.txt") << "x";
  EXPECT_EQ(first_existing_path({(dir / "none").string(), (dir / "sub").string(), (dir / "f.txt").string()}),
            (dir / "sub").string());
  EXPECT_FALSE(first_existing_path({(dir / "none").string()}));
  EXPECT_FALSE(first_existing_path({}));

  // The listing reports an empty error once opened. Entries come in no set order, hence the sort,
  // and nothing more comes back after the last one. A missing folder gives a non-empty error and
  // no entries.
  DirListing listing(dir);
  EXPECT_EQ(listing.error(), "");
  std::vector<std::string> names;
  while (auto e = dir_entries_next(listing)) names.push_back(e->path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "sub"}));
  EXPECT_FALSE(dir_entries_next(listing));  // closed: nothing more

  DirListing missing(dir / "none");
  EXPECT_NE(missing.error(), "");
  EXPECT_FALSE(dir_entries_next(missing));
}

}  // namespace
}  // namespace novra
