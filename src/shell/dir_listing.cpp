#include "shell/dir_listing.hpp"

namespace novra {

namespace fs = std::filesystem;

std::optional<std::string> first_existing_path(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    std::error_code ec;
    if (fs::exists(fs::path(p), ec)) return p;
  }
  return std::nullopt;
}

DirListing::DirListing(const fs::path& folder) {
  std::error_code ec;
  it_ = fs::directory_iterator(folder, ec);
  if (ec) {
    error_ = ec.message();
    return;
  }
  open_ = true;
}

std::optional<fs::directory_entry> dir_entries_next(DirListing& listing) {
  while (listing.open_) {
    if (listing.it_ == fs::directory_iterator()) {
      listing.open_ = false;
      listing.it_ = fs::directory_iterator();  // closes the folder handle
      return std::nullopt;
    }
    fs::directory_entry entry = *listing.it_;
    std::error_code ec;
    listing.it_.increment(ec);
    if (ec) {
      // The listing cannot go on past an error: what was read so far stands.
      listing.open_ = false;
      listing.it_ = fs::directory_iterator();
    }
    return entry;
  }
  return std::nullopt;
}

}  // namespace novra
