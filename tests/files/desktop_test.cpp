// Opening, revealing, the clipboard, saving into Downloads and exporting,
// through the headless shell that records what it was asked to open.
#include <gtest/gtest.h>

#include <filesystem>

#include "files/desktop.hpp"
#include "files/store.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace novra;
using novra::test::read_file;
using novra::test::write_file;

namespace {

class Desktop : public novra::test::TempHomeTest {
 protected:
  fs::path store() const { return home.data_dir() / "files"; }
  fs::path avatars() const { return home.data_dir() / "avatars"; }
  platform::HeadlessShell shell;
};

}  // namespace

TEST_F(Desktop, OpensOnlyCheckedWebAddresses) {
  struct Case {
    std::string url;
    std::string opened;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"https://example.com/a", "https://example.com/a", ""},
      {"HTTPS://example.com/x", "https://example.com/x", ""},
      {"  http://example.com/путь файла  ", "http://example.com/%d0%bf%d1%83%d1%82%d1%8c%20%d1%84%d0%b0%d0%b9%d0%bb%d0%b0", ""},
      {"http://example.com/a b", "http://example.com/a%20b", ""},
      {"mailto:a@example.com", "", "open_url: не http(s)-URL: mailto:a@example.com"},
      {"file:///etc/passwd", "", "open_url: не http(s)-URL: file:///etc/passwd"},
      {"javascript:alert(1)", "", "open_url: не http(s)-URL: javascript:alert(1)"},
      {"tg://resolve?domain=x", "", "open_url: не http(s)-URL: tg://resolve?domain=x"},
      {"example.com", "", "open_url: не адрес (relative URL without a base): example.com"},
      {"http://exa mple.com/", "", "open_url: не адрес (Bad hostname): http://exa mple.com/"},
      {"http://example.com/#a b", "", "open_url: в адресе остались опасные знаки: http://example.com/#a b"},
      {"http://example.com/a\"b", "", "open_url: в адресе остались опасные знаки: http://example.com/a\"b"},
  };
  for (const auto& c : cases) {
    auto before = shell.opened().size();
    auto got = files::open_url_cmd(shell, c.url);
    if (c.opened.empty()) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(shell.opened().size(), before) << c.url;
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error();
      EXPECT_EQ(shell.opened().back(), c.opened);
    }
  }
  // The empty host of an http address is a parse failure, with the parser's words.
  auto bare = files::open_url_cmd(shell, "http://");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().starts_with("open_url: не адрес (")) << bare.error();
  EXPECT_TRUE(bare.error().ends_with("): http://")) << bare.error();
}
