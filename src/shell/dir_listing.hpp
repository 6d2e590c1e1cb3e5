// Looking at folders: the first of several paths that exists, and a listing
// read one entry at a time that never stops on an entry it cannot read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace novra {

// The first path at which a file or folder exists; later ones are not looked at.
std::optional<std::string> first_existing_path(const std::vector<std::string>& paths);

// A directory listing read one entry at a time; entries that cannot be read
// are skipped, and after the last one the listing is closed.
class DirListing {
 public:
  // "" on success, else the system's error text (the listing is then empty).
  explicit DirListing(const std::filesystem::path& folder);
  const std::string& error() const { return error_; }

 private:
  friend std::optional<std::filesystem::directory_entry> dir_entries_next(DirListing& listing);
  std::filesystem::directory_iterator it_;
  bool open_ = false;
  std::string error_;
};
std::optional<std::filesystem::directory_entry> dir_entries_next(DirListing& listing);

}  // namespace novra
