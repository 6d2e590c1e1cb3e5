// Finding the speech programs: the resource folder, installed programs, and
// the duration probe with the real ffprobe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "audio.hpp"
#include "shell/resource_folder.hpp"
#include "speech/programs.hpp"
#include "support/speech_rig.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace novra;
using novra::test::ScopedEnv;
using novra::test::write_file;

namespace {

class Programs : public test::TempHomeTest {
 protected:
  // An executable shell script at `path`.
  void script(const fs::path& path, const std::string& body) {
    // owner_all (0700) makes the script executable by the user running the tests.
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
};

}  // namespace

TEST_F(Programs, ResourceFolderIsTheVariableOrTheExecutablesFolder) {
  {
    // An absolute folder is taken as it is, and both the piper and the whisper folders sit under
    // its resources folder.
    ScopedEnv env("NOVRA_RESOURCE_DIR", home.path().string());
    ASSERT_TRUE(resource_folder());
    EXPECT_EQ(*resource_folder(), home.path());
    EXPECT_EQ(*speech::resource_dir(), home.path() / "resources" / "piper");
    EXPECT_EQ(speech::whisper_dir(home.path()), home.path() / "resources" / "whisper");
  }
  {
    // A relative folder would depend on where the application was started.
    ScopedEnv env("NOVRA_RESOURCE_DIR", "res");
    auto folder = resource_folder();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "NOVRA_RESOURCE_DIR задаёт относительный путь: res");
    // resource_dir passes on the same message behind its own prefix.
    EXPECT_EQ(speech::resource_dir().error(), "resource_dir: NOVRA_RESOURCE_DIR задаёт относительный путь: res");
  }
  // Unset and empty behave alike: both fall back to the running executable's folder, read from
  // /proc/self/exe.
  for (std::optional<std::string> unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    ScopedEnv env("NOVRA_RESOURCE_DIR", unset);
    ASSERT_TRUE(resource_folder());
    EXPECT_EQ(*resource_folder(), fs::read_symlink("/proc/self/exe").parent_path());
  }
}

TEST_F(Programs, FindsInstalledProgramsOnPathThenInLocalBin) {
  // Folder a holds entries that must be passed over, and b holds the only runnable tool.
  const fs::path a = home.path() / "a", b = home.path() / "b", local_bin = home.path() / ".local" / "bin";
  fs::create_directories(a);
  fs::create_directories(b);
  script(b / "tool", "exit 0");
  write_file(a / "tool", "not executable");  // passed over: not a program
  fs::create_directories(a / "dirtool");    // a folder is no program on PATH

  struct Case {
    std::string name;
    std::string path_var;
    std::optional<fs::path> expected;
  };
  // Order on PATH makes no difference here, because a/tool is not executable; b/tool is found
  // either way.
  const std::vector<Case> cases = {
      {"tool", a.string() + ":" + b.string(), b / "tool"},
      {"tool", b.string() + ":" + a.string(), b / "tool"},
      {"dirtool", a.string(), std::nullopt},
      {"missing", a.string() + ":" + b.string(), std::nullopt},
      // Empty and relative entries (the working folder) are never searched.
      {"tool", "::a:b", std::nullopt},
      {"b/tool", home.path().string(), std::nullopt},
      {"", b.string(), std::nullopt},
  };
  fs::path cwd = fs::current_path();
  // Working from the home makes "a", "b" and "b/tool" resolve to real entries, so a match below
  // would prove that relative entries or names were searched.
  fs::current_path(home.path());
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path_var);
    auto found = speech::find_executable(c.name);
    EXPECT_EQ(found, c.expected ? std::optional<std::string>(c.expected->string()) : std::nullopt)
        << c.name << " on " << c.path_var;
  }
  fs::current_path(cwd);

  // Off PATH, ~/.local/bin is the last place; any kind of entry counts.
  ScopedEnv path("PATH", a.string());
  fs::create_directories(local_bin / "folderish");
  write_file(local_bin / "plain", "x");
  EXPECT_EQ(speech::find_executable("folderish"), (local_bin / "folderish").string());
  EXPECT_EQ(speech::find_executable("plain"), (local_bin / "plain").string());
  EXPECT_EQ(speech::find_executable("missing"), std::nullopt);
  // PATH wins over ~/.local/bin.
  script(a / "both", "exit 0");
  write_file(local_bin / "both", "x");
  EXPECT_EQ(speech::find_executable("both"), (a / "both").string());
}

TEST(DurationText, SecondsBecomeWholeMilliseconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  // Fractions of a millisecond are cut off, not rounded: 1.9999 s gives 1999, and 0.0005 gives 0.
  // Surrounding whitespace is ignored. Negative values and NaN clamp to 0, while overflow and
  // infinity clamp to the largest value. Text that is not a plain decimal number gives nothing.
  const std::vector<Case> cases = {
      {"12.5", 12500},     {"12.5\n", 12500}, {" 3.0004 \r\n", 3000}, {"0.0005", 0},
      {"1.9999", 1999},    {"-4.2", 0},       {"nan", 0},             {"1e300", kMax},
      {"inf", kMax},       {"N/A", std::nullopt}, {"", std::nullopt}, {"12.5s", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(speech::duration_ms_from_seconds_text(c.text), c.expected) << "'" << c.text << "'";
}

TEST_F(Programs, ProbesDurationWithTheInstalledFfprobe) {
  const fs::path wav = home.path() / "tone.wav";
  // The audio is uncompressed PCM, and the expected duration is exactly 1500 ms.
  test::make_recording(wav, 1.5, {"-c:a", "pcm_s16le"});
  auto ms = speech::ffprobe_duration_ms(wav);
  ASSERT_TRUE(ms);
  EXPECT_EQ(*ms, 1500u);

  const fs::path text = home.path() / "note.txt";
  write_file(text, "no audio here");
  // A file ffprobe cannot read and a path that does not exist both give no duration.
  EXPECT_EQ(speech::ffprobe_duration_ms(text), std::nullopt);
  EXPECT_EQ(speech::ffprobe_duration_ms(home.path() / "missing.wav"), std::nullopt);
}

TEST_F(Programs, DurationProbeTrustsOnlyACleanRunOfFfprobe) {
  const fs::path bin = home.path() / "bin";
  const fs::path args_file = home.path() / "args";
  struct Case {
    std::string body;
    std::optional<std::uint64_t> expected;
  };
  // A duration counts only when the run exits with 0 and its standard output is a number. A
  // nonzero exit, output on standard error alone, or death by a signal all give nothing.
  const std::vector<Case> cases = {
      {"echo 12.5", 12500},
      {"echo 0.0005", 0},
      {"echo hello", std::nullopt},
      {"echo 12.5; exit 1", std::nullopt},
      {"echo 12.5 >&2", std::nullopt},
      {"kill -9 $$", std::nullopt},
  };
  for (const auto& c : cases) {
    // The script records its arguments one per line before the case body runs, so the exact
    // command line can be checked.
    script(bin / "ffprobe", "printf '%s\\n' \"$@\" > '" + args_file.string() + "'\n" + c.body);
    ScopedEnv path("PATH", bin.string());
    // A path with a space must reach ffprobe as one argument, as the last recorded line shows.
    EXPECT_EQ(speech::ffprobe_duration_ms("/data/a b.webm"), c.expected) << c.body;
    EXPECT_EQ(test::read_file(args_file), "-v\nquiet\n-show_entries\nformat=duration\n-of\ncsv=p=0\n/data/a b.webm\n");
  }
  // With no ffprobe on PATH the probe gives no duration rather than an error.
  ScopedEnv path("PATH", (home.path() / "empty").string());
  EXPECT_EQ(speech::ffprobe_duration_ms("/data/a.webm"), std::nullopt);
}
