/*
 * Finds the profile folder from HOME, or else from the current user's password entry, and creates
 * .novra-agents inside it.
 */
#include "agents/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace novra::agents {

std::optional<std::filesystem::path> profile_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

Result<std::filesystem::path> data_folder() {
  auto home = profile_folder();
  if (!home) return fail("Не удалось определить домашнюю директорию");
  auto dir = *home / ".novra-agents";
  std::error_code ec;
  // An existing folder is no error here; only a failure to create one fills ec.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Не удалось создать .novra-agents: " + ec.message());
  return dir;
}

}  // namespace novra::agents
