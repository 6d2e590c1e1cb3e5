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
  // The headless shell records each address or path it was asked to open or reveal, and holds the
  // clipboard text.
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
  // Each case either opens the normalised address or is refused with its message and opens
  // nothing. Normalising lower-cases the scheme, trims surrounding spaces, and percent-encodes
  // spaces and non-ASCII in the path with lower-case hex.
  for (const auto& c : cases) {
    auto before = shell.opened().size();
    auto got = files::open_url_cmd(shell, c.url);
    // An empty expected address marks a refusal. Non-http schemes, text without a scheme and a
    // space in the host each get their own message. So do unsafe characters still left after
    // encoding, such as a space in the fragment or a quote.
    if (c.opened.empty()) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error(), c.error);
      // A refusal must not reach the shell: the count of opened addresses stays as it was.
      EXPECT_EQ(shell.opened().size(), before) << c.url;
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error();
      EXPECT_EQ(shell.opened().back(), c.opened);
    }
  }
  // The empty host of an http address is a parse failure, with the parser's words.
  auto bare = files::open_url_cmd(shell, "http://");
  ASSERT_FALSE(bare);
  // Only the command's frame is fixed; the parser's own wording sits between the brackets.
  EXPECT_TRUE(bare.error().starts_with("open_url: не адрес (")) << bare.error();
  EXPECT_TRUE(bare.error().ends_with("): http://")) << bare.error();
}

TEST_F(Desktop, OpensOnlyHarmlessFilesOfTheStore) {
  write_file(store() / "doc.pdf", "pdf");
  write_file(store() / "script.js", "js");
  write_file(store() / "tool.sh", "sh");
  write_file(store() / "noext", "x");
  write_file(store() / "app.exe", "x");
  write_file(avatars() / "a1.png", "png");
  write_file(home.path() / "outside.pdf", "pdf");
  fs::create_symlink(home.path() / "outside.pdf", store() / "link.pdf");
  // link.pdf leads out of the store. innocent.pdf has a harmless extension but leads to script.js.
  fs::create_symlink(store() / "script.js", store() / "innocent.pdf");
  struct Case {
    fs::path path;
    std::string error;  // empty: opened with its canonical path
  } cases[] = {
      {store() / "doc.pdf", ""},
      {store() / "sub" / ".." / "doc.pdf", "Файл не найден: " + (store() / "sub" / ".." / "doc.pdf").string()},
      {avatars() / "a1.png", ""},
      {store() / "script.js", "Такой файл открывать нельзя: .js"},
      {store() / "tool.sh", "Такой файл открывать нельзя: .sh"},
      {store() / "app.exe", "Такой файл открывать нельзя: .exe"},
      {store() / "noext", "Такой файл открывать нельзя: ."},
      {store() / "innocent.pdf", "Такой файл открывать нельзя: .js"},
      {home.path() / "outside.pdf", "Открыть можно только файл из хранилища приложения"},
      {store() / "link.pdf", "Открыть можно только файл из хранилища приложения"},
      {store() / "missing.pdf", "Файл не найден: " + (store() / "missing.pdf").string()},
      {store(), "Это не файл: " + store().string()},
  };
  // Opening needs an existing regular file in files/ or avatars/ whose extension, taken from where
  // the path finally leads, is allowed. "sub/../doc.pdf" fails as not found because sub does not
  // exist, so ".." cannot be resolved. innocent.pdf is refused for its target's .js. A missing
  // extension shows as ".". The store folder is not a file.
  for (const auto& c : cases) {
    auto before = shell.opened().size();
    auto got = files::open_path_cmd(shell, c.path.string());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error();
      // The shell receives the canonical path, with links and dots resolved.
      EXPECT_EQ(shell.opened().back(), fs::canonical(c.path).string());
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(shell.opened().size(), before);
    }
  }
}

TEST_F(Desktop, ExportsAPageThatCanBeOpened) {
  // The "/" in the title becomes "_". The page goes into files/ under a name ending
  // "-<title>.html".
  auto page = files::export_chat("Агент/Про", "<html>привет</html>");
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->ends_with("-Агент_Про.html")) << *page;
  EXPECT_EQ(fs::path(*page).parent_path(), store());
  EXPECT_EQ(read_file(*page), "<html>привет</html>");
  // An exported page passes open_path_cmd's own checks: it sits in the store and .html is allowed.
  ASSERT_TRUE(files::open_path_cmd(shell, *page));
  EXPECT_EQ(shell.opened().back(), *page);

  // Exactly kExportLimit bytes are accepted and one more byte is refused, so the limit is
  // inclusive.
  std::string html(files::kExportLimit, 'h');
  EXPECT_TRUE(files::export_chat("big", html));
  html.push_back('h');
  EXPECT_EQ(files::export_chat("big", html).error(), "Экспорт слишком большой (>20 МБ)");
}

TEST_F(Desktop, RevealsAnyExistingFileAndCopiesText) {
  write_file(home.path() / "notes.txt", "n");
  // reveal_file accepts any existing file, even one outside the store like notes.txt.
  ASSERT_TRUE(files::reveal_file(shell, (home.path() / "notes.txt").string()));
  EXPECT_EQ(shell.revealed().back(), (home.path() / "notes.txt").string());
  EXPECT_EQ(files::reveal_file(shell, "/no/such").error(), "Файл не найден: /no/such");
  // The missing path never reached the shell.
  EXPECT_TRUE(shell.revealed().size() == 1);

  ASSERT_TRUE(files::copy_text_cmd(shell, "привет 👋"));
  EXPECT_EQ(shell.clipboard(), "привет 👋");
  // Empty text is copied too, replacing the previous clipboard content.
  ASSERT_TRUE(files::copy_text_cmd(shell, ""));
  EXPECT_EQ(shell.clipboard(), "");
}

TEST_F(Desktop, TheShellsOwnRefusalsAreReportedWithTheCommandsPrefix) {
  // A shell with no clipboard, opener or file manager.
  struct Bare : platform::Shell {
    void emit(std::string_view, std::string_view, std::string_view) override {}
  } bare;
  // doc.pdf exists in the store, so open_path_cmd and reveal_file pass their own checks and reach
  // the shell.
  write_file(store() / "doc.pdf", "pdf");
  EXPECT_EQ(files::copy_text_cmd(bare, "x").error(),
            "copy_text clip: Буфер обмена недоступен в этом режиме работы приложения.");
  EXPECT_EQ(files::open_url_cmd(bare, "https://example.com").error(),
            "open_url: Открытие ссылок недоступно в этом режиме работы приложения.");
  EXPECT_EQ(files::open_path_cmd(bare, (store() / "doc.pdf").string()).error(),
            "open_path: Открытие ссылок недоступно в этом режиме работы приложения.");
  EXPECT_EQ(files::reveal_file(bare, (store() / "doc.pdf").string()).error(),
            "reveal_file: Показ файла недоступен в этом режиме работы приложения.");
}

TEST_F(Desktop, SavesCopiesIntoDownloadsWithoutReplacing) {
  // The source's stored name carries a stamp prefix, and that prefix stays in the copy when no
  // usable name is given.
  write_file(store() / "20260101-000000-000-report.pdf", "report");
  const std::string src = (store() / "20260101-000000-000-report.pdf").string();
  fs::path downloads = home.path() / "Downloads";
  struct Case {
    std::optional<std::string> name;
    std::string saved;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"report.pdf", "report (1).pdf"},
      {"  report.pdf ", "report (2).pdf"},
      {"   ", "20260101-000000-000-report.pdf"},
      {std::nullopt, "20260101-000000-000-report (1).pdf"},
      {"a/b:c", "a_b_c"},
      // A right-to-left override would show "\u202Egnp.exe" as "exe.png".
      {"\u202Egnp.exe", "gnp.exe"},
      {"\u2066отчёт\u2069\u200F.pdf", "отчёт.pdf"},
  };
  // All cases save into the same Downloads, so they build on one another. A second "report.pdf"
  // becomes "report (1).pdf". The padded name is trimmed and gets "(2)". A blank name falls back
  // to the stored name. Then nullopt finds that name taken and gets "(1)". "/" and ":" become "_",
  // and direction control marks are removed.
  for (const auto& c : cases) {
    auto got = files::save_to_downloads(src, c.name);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (downloads / c.saved).string());
    EXPECT_EQ(read_file(*got), "report");
  }
  // A missing source is reported with its path.
  EXPECT_EQ(files::save_to_downloads("/no/such.pdf", std::nullopt).error(), "Файл не найден: /no/such.pdf");
}

// Only what the store holds (the user's files and agents' replies in files/,
// agent pictures in avatars/) is copied out; any other readable file, reached
// directly, through ".." or through a link (symbolic or hard) planted in the
// store, is refused.
TEST_F(Desktop, SavesOnlyFilesOfTheStore) {
  write_file(store() / "doc.pdf", "pdf");
  write_file(avatars() / "a1.png", "png");
  write_file(home.path() / "secret.txt", "secret");
  fs::create_symlink(home.path() / "secret.txt", store() / "link.txt");
  fs::create_symlink("/etc/passwd", store() / "passwd.txt");
  // hard.txt sits in the store as an ordinary file yet shares its data with secret.txt outside the
  // store. It is refused like the symbolic links.
  fs::create_hard_link(home.path() / "secret.txt", store() / "hard.txt");
  fs::path downloads = home.path() / "Downloads";
  struct Case {
    std::string path;
    std::string error;  // empty: saved
  } cases[] = {
      {(store() / "doc.pdf").string(), ""},
      {(avatars() / "a1.png").string(), ""},
      {"/etc/passwd", "Доступ к файлу запрещён"},
      {(store() / ".." / ".." / "secret.txt").string(), "Доступ к файлу запрещён"},
      {(store() / "link.txt").string(), "Доступ к файлу запрещён"},
      {(store() / "passwd.txt").string(), "Доступ к файлу запрещён"},
      {(store() / "hard.txt").string(), "Доступ к файлу запрещён"},
      {(home.path() / "secret.txt").string(), "Доступ к файлу запрещён"},
      // Devices are not files to copy: /dev/zero would never end.
      {"/dev/zero", "Доступ к файлу запрещён"},
  };
  // Each successful copy is removed after checking, so every case aims at the same copy.bin name.
  for (const auto& c : cases) {
    auto got = files::save_to_downloads(c.path, "copy.bin");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error();
      EXPECT_EQ(read_file(*got), read_file(c.path));
      fs::remove(*got);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error(), c.error) << c.path;
    }
  }
  // The refused cases left no copy.bin behind.
  EXPECT_FALSE(fs::exists(downloads / "copy.bin"));
}

TEST_F(Desktop, DownloadsFollowsTheUsersFolderSettings) {
  const std::string f = (store() / "f.txt").string();
  write_file(f, "f");
  // Downloads comes from XDG_DOWNLOAD_DIR in ~/.config/user-dirs.dirs, with $HOME replaced by the
  // profile folder.
  write_file(home.path() / ".config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
  auto got = files::save_to_downloads(f, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (home.path() / "Загрузки" / "f.txt").string());
  // "$HOME/" means the setting is off: the profile folder itself.
  write_file(home.path() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  EXPECT_EQ(*files::save_to_downloads(f, "g.txt"), (home.path() / "g.txt").string());
  // A Downloads folder that cannot be made.
  write_file(home.path() / "plain", "p");
  // plain is a file, so plain/inner cannot be created and the save fails with the Downloads folder
  // error.
  write_file(home.path() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/plain/inner\"\n");
  EXPECT_TRUE(files::save_to_downloads(f, std::nullopt).error().starts_with("Не удалось открыть «Загрузки»: "));
}
