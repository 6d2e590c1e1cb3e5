/*
 * Makes a fresh, owner-only folder in the data folder, named after a stem and the local time, for
 * keeping files aside.
 */
#include "bridge/set_aside.hpp"

#include <ctime>

#include "shell/data_dir.hpp"

namespace novra::bridge {

namespace fs = std::filesystem;

std::string local_time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

Result<fs::path> make_set_aside_folder(std::string_view stem) {
  fs::path base = TRY(data_dir());
  std::string name = std::string(stem) + "-" + local_time_stamp();
  // The bare name is tried first, then "-2" up to "-999"; a name already taken fails without
  // setting ec, so only a real error ends the loop early.
  for (int n = 1; n < 1000; ++n) {
    fs::path candidate = base / (n == 1 ? name : name + "-" + std::to_string(n));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      fs::permissions(candidate, fs::perms::owner_all, ec);
      return candidate;
    }
    if (ec) return fail("Не удалось создать " + candidate.filename().string() + ": " + ec.message());
  }
  return fail("Не удалось создать " + name + ": слишком много папок с таким именем");
}

}  // namespace novra::bridge
