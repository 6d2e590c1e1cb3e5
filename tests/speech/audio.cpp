/*
 * Makes test recordings by running ffmpeg on a generated 440 Hz sine at 48 kHz, and lists a
 * folder's names by prefix.
 */
#include "audio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "shell/process.hpp"
#include "support/temp_home.hpp"

namespace novra::test {

namespace fs = std::filesystem;

std::string make_recording(const fs::path& file, double seconds, const std::vector<std::string>& codec) {
  process::Invocation plan;
  plan.program = "ffmpeg";
  std::ostringstream source;
  source << "sine=frequency=440:sample_rate=48000:duration=" << seconds;
  plan.args = {"-v", "error", "-y", "-f", "lavfi", "-i", source.str()};
  // Codec options go after the input and before the output path, where ffmpeg takes them as output
  // options.
  plan.args.insert(plan.args.end(), codec.begin(), codec.end());
  plan.args.push_back(file.string());
  auto ran = process::run(plan, std::chrono::seconds(60));
  // This uses EXPECT, because ASSERT cannot appear in a function returning a value. The file is
  // read even after a failure.
  EXPECT_TRUE(ran && ran->exit_code == 0) << "ffmpeg failed: " << (ran ? ran->err : ran.error().message);
  return read_file(file);
}

std::vector<std::string> names_with_prefix(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error-code overloads mean a missing folder or a failed step ends the listing with what was
  // gathered so far, without throwing.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

}  // namespace novra::test
