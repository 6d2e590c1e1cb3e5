/*
 * Resolves the speech program folders, finds installed programs and asks ffprobe how long an audio
 * file is. find_executable searches PATH and then ~/.local/bin. ffprobe_duration_ms uses it to
 * locate ffprobe, runs it through run_to_end and hands the captured text to
 * duration_ms_from_seconds_text.
 */
#include "speech/programs.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "shell/helpers.hpp"
#include "shell/resource_folder.hpp"
#include "speech/run.hpp"

namespace novra::speech {

namespace fs = std::filesystem;

namespace {

bool exists_any_kind(const fs::path& path) {
  std::error_code ec;
  // Any error while checking, such as a folder that cannot be searched, counts as missing.
  return fs::exists(path, ec);
}

bool executable_file(const fs::path& path) {
  std::error_code ec;
  // Both tests must pass, so a folder with the execute bit set, or a file the user may not run, is
  // not taken.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

fs::path whisper_dir(const fs::path& resources) { return resources / "resources" / "whisper"; }

Result<fs::path> resource_dir() {
  auto folder = resource_folder();
  if (!folder) return fail("resource_dir: " + folder.error());
  return *folder / "resources" / "piper";
}

std::optional<std::string> find_executable(std::string_view name) {
  // A name holding a slash would be a path rather than a bare name, so it is never looked up.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      auto colon = rest.find(':');
      // Only absolute entries are searched, so a relative one is skipped as well: with PATH
      // "/usr/bin::bin" only /usr/bin is tried.
      std::string_view entry = rest.substr(0, colon);
      // An empty entry means the working folder: never run a program that
      // happens to lie there.
      if (!entry.empty() && entry.front() == '/') {
        fs::path candidate = fs::path(entry) / name;
        if (executable_file(candidate)) return path_text(candidate);
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Reached only when PATH is unset or none of its folders held the program; here the execute test
  // is not made.
  if (auto home = home_dir()) {
    fs::path candidate = *home / ".local" / "bin" / name;
    if (exists_any_kind(candidate)) return path_text(candidate);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> duration_ms_from_seconds_text(std::string_view text) {
  text = trim_space(text);
  if (text.empty()) return std::nullopt;
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars reports a value beyond double's range as out of range; ffprobe
  // never prints one, and it is no number we could use.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  double ms = seconds * 1000.0;
  // from_chars also accepts "nan" and "inf": NaN, negatives and zero all give 0, and infinity is
  // caught by the next test.
  if (std::isnan(ms) || ms <= 0) return 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  // kMax rounds to 2 to the 64th as a double, so any value not below it would overflow the cast.
  // Example: " 12.3456\n" gives 12345.6 and truncates to 12345.
  if (ms >= kMax) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::optional<std::uint64_t> ffprobe_duration_ms(const fs::path& file) {
  auto program = find_executable("ffprobe");
  if (!program) return std::nullopt;
  process::Invocation plan;
  plan.program = *program;
  // These options make ffprobe print only the container's duration as a bare number, which is the
  // only form the parser accepts.
  plan.args = {"-v", "quiet", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()};
  plan.capture_stderr = false;
  auto ran = run_to_end(std::move(plan));
  if (!ran || ran->exit_code != 0) return std::nullopt;
  return duration_ms_from_seconds_text(lossy_utf8(ran->out));
}

}  // namespace novra::speech
