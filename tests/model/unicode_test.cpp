// Unicode helpers and the file-stem rule with its collision watch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/file_stems.hpp"
#include "model/unicode.hpp"

namespace novra::model {
namespace {

TEST(Unicode, SafeFileStemKeepsLettersDigitsAndDashes) {
  struct Case {
    const char* key;
    const char* stem;
  } cases[] = {
      {"ssh:mac/anna bot", "ssh_mac_anna_bot"},
      {"agent@topic-1", "agent_topic-1"},
      {"Агент_№5.v2", "Агент__5_v2"},
      {"a\\b\tc", "a_b_c"},
      {"日本語١٢", "日本語١٢"},
      {"😀", "_"},
      {"a\xff" "b", "a_b"},
      {"", ""},
      {"..", "__"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_file_stem(c.key), c.stem) << c.key;
}

TEST(Unicode, CaseAndWhiteSpace) {
  EXPECT_EQ(upper_first("ßa"), "SSa");
  EXPECT_EQ(upper_first("ёлка"), "Ёлка");
  EXPECT_EQ(upper_first("1x"), "1x");
  EXPECT_EQ(upper_first(""), "");
  EXPECT_EQ(to_lower_full("AccessTOKEN Сессия"), "accesstoken сессия");
  EXPECT_EQ(to_lower_full("A\xff" "B"), "a\xff" "b");
  EXPECT_EQ(trim_unicode("\xC2\xA0\t key \xE3\x80\x80\n"), "key");
  EXPECT_EQ(trim_unicode("\xC2\x85" "a b\xE2\x80\xA8"), "a b");
  EXPECT_TRUE(is_blank(" \xE2\x80\x83\r\n"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_TRUE(is_blank(""));
}

TEST(FileStems, SecondKeyOfAStemIsReportedOnce) {
  std::vector<std::string> warnings;
  set_stem_collision_reporter([&](const std::string& m) { warnings.push_back(m); });
  EXPECT_EQ(file_stem_for_key("stem-test.one"), "stem-test_one");
  EXPECT_EQ(file_stem_for_key("stem-test.one"), "stem-test_one");
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(file_stem_for_key("stem-test_one"), "stem-test_one");
  EXPECT_EQ(file_stem_for_key("stem-test_one"), "stem-test_one");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("«stem-test.one»"), std::string::npos);
  EXPECT_NE(warnings[0].find("«stem-test_one»"), std::string::npos);
  set_stem_collision_reporter(nullptr);
  EXPECT_EQ(file_stem_for_key("stem-test/one"), "stem-test_one");
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace novra::model
