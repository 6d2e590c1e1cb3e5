/*
 * Tests small shell helpers: MIME type by extension, attachment kind from extension and MIME,
 * local time formats, home folder resolution and errno text. The lookups compare exactly and are
 * case-sensitive, the time stamps follow the zone set in TZ, and HOME is used only when it is
 * absolute.
 */
#include "shell/helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "support/temp_home.hpp"

namespace novra {
namespace {

TEST(MimeForExtension, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"heic", "image/heic"}, {"ogg", "audio/ogg"},   {"oga", "audio/ogg"},
      {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},   {"m4a", "audio/mp4"},   {"webm", "audio/webm"},
      {"pdf", "application/pdf"}, {"txt", "text/plain"},
      // Compared exactly: callers lower-case and strip the dot first.
      {"JPG", "application/octet-stream"}, {".png", "application/octet-stream"},
      {"", "application/octet-stream"},    {"docx", "application/octet-stream"},
  };
  for (auto [ext, mime] : cases) EXPECT_EQ(mime_for_extension(ext), mime) << ext;
}

// Image rules are checked before audio rules, so an image extension or an image/ MIME gives image
// even when the other value says audio. Otherwise an audio/ MIME or the webm extension gives
// audio, and anything else is a document.
TEST(AttachmentKindForMime, ImageRulesComeBeforeAudioRules) {
  struct Case {
    const char *ext, *mime, *kind;
  };
  const Case cases[] = {
      {"png", "application/octet-stream", "image"},
      {"png", "audio/ogg", "image"},
      {"mp3", "image/png", "image"},
      {"bin", "image/x-icon", "image"},
      {"webm", "video/webm", "audio"},
      {"bin", "audio/flac", "audio"},
      {"docx", "application/octet-stream", "document"},
      {"PNG", "Image/PNG", "document"},  // case-sensitive
      {"", "", "document"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_kind_for_mime(c.ext, c.mime), c.kind) << c.ext << " " << c.mime;
}

TEST(LocalTime, Formats) {
  EXPECT_TRUE(std::regex_match(format_local_time(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(timestamp_file_stem(), std::regex(R"(\d{8}-\d{6}-\d{3})")));
  // Three formats: minutes for display, a file-name stem with milliseconds, and seconds with the
  // numeric zone offset for the log.
  EXPECT_TRUE(std::regex_match(log_time_stamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})")));
}

// In POSIX TZ syntax, MSK-3 is three hours east of UTC, so the offset must be +0300. The previous
// TZ is restored and tzset rerun before the check, so the zone does not leak into later tests even
// when the check fails.
TEST(LocalTime, UsesTheLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "MSK-3", 1);
  ::tzset();
  std::string stamp = log_time_stamp();
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_TRUE(stamp.ends_with("+0300")) << stamp;
}

// An absolute HOME wins over USERPROFILE; a relative HOME is dropped for an absolute path from the
// user database.
TEST(HomeDir, FollowsAbsoluteHomeElseTheUserDatabase) {
  test::TempHome home;
  EXPECT_EQ(home_dir().value(), home.path());
  ::setenv("USERPROFILE", "/elsewhere", 1);
  EXPECT_EQ(home_dir().value(), home.path());  // the system's answer wins
  ::setenv("HOME", "not/absolute", 1);
  auto fallback = home_dir();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE(fallback->is_absolute());
  EXPECT_NE(*fallback, std::filesystem::path("not/absolute"));
}

TEST(OsErrorText, MessageAndCode) {
  // Format is the system message followed by the code, so ENOENT, which is 2 here, gives "(os
  // error 2)".
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace novra
