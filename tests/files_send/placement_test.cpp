// Files written straight into the upload folder of an agent server on this
// computer: the safe stored name, the checks and their order, the delivered
// path, Base64 input, and whether the host hints name this computer.
#include "files/direct_placement.hpp"
#include "send_fixture.hpp"
#include "shell/host_names.hpp"

namespace novra::test {
namespace {

TEST(PlacementName, KeepsOnlySafeCharactersOnePerCharacter) {
  struct Case {
    std::string received, stored;
  } cases[] = {
      {"Отчёт за май.pdf", "____________.pdf"},
      {"C:\\Users\\me\\Desktop\\plan 2.docx", "plan_2.docx"},
      {"a/b/photo.JPG", "photo.JPG"},
      {"x(1)[2]-y_z.txt", "x(1)[2]-y_z.txt"},
      {"it's 100%.md", "it_s_100_.md"},
      {std::string(246, 'a') + ".pdf", std::string(200, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(files::placement_name(c.received), c.stored) << c.received;
}

class Placement : public TempHomeTest {};

TEST_F(Placement, RefusalsComeInOrderBeforeAnythingIsCreated) {
  std::string folder = (home.path() / "up").string();
  std::string big(files::kLocalPlacementLimit + 1, 'x');
  struct Case {
    std::string name;
    std::string_view bytes;
    std::string error;
  } cases[] = {
      {"notes", "x", "Недопустимое имя или тип файла"},
      {".env", "x", "Недопустимое имя или тип файла"},
      {"archive.exe", "x", "Недопустимое имя или тип файла"},
      {std::string(250, 'a') + ".pdf", "x", "Недопустимое имя или тип файла"},
      {"bad.exe", "", "Недопустимое имя или тип файла"},
      {"a.pdf", "", "Пустой файл"},
      {"a.pdf", big, "Файл больше 25 МБ"},
  };
  for (const auto& c : cases) {
    auto r = files::files_place_locally(folder, c.name, c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Placement, WritesIntoAbsoluteOrHomeRelativeFoldersAndReplaces) {
  std::string exact(files::kLocalPlacementLimit, 'e');
  auto r = files::files_place_locally("uploads/", "a.pdf", exact);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "~/uploads/a.pdf");
  EXPECT_EQ(fs::file_size(home.path() / "uploads" / "a.pdf"), files::kLocalPlacementLimit);

  std::string abs = (home.path() / "deep" / "er").string();
  r = files::files_place_locally(abs + "//", "x y.txt", "first");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, abs + "/x_y.txt");
  r = files::files_place_locally(abs, "x y.txt", "second");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(fs::path(abs) / "x_y.txt"), "second");
  EXPECT_NE(read_file(home.data_dir() / "logs" / "app.log").find("[files] файл уложен локально: " + abs +
                                                                  "/x_y.txt (6 байт)"),
            std::string::npos);

  write_file(home.path() / "blocker", "file, not folder");
  r = files::files_place_locally((home.path() / "blocker" / "sub").string(), "a.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Не удалось создать каталог " + (home.path() / "blocker" / "sub").string() +
                                    ": "))
      << r.error();
}

TEST_F(Placement, Base64WithOrWithoutDataUrlPrefix) {
  std::string folder = (home.path() / "b64").string();
  auto bare = files::decode_data_url_base64(folder, "a.txt", "aGVsbG8=");
  ASSERT_TRUE(bare) << bare.error();
  auto url = files::decode_data_url_base64(folder, "b.txt", "data:text/plain;base64,aGVsbG8=");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(read_file(fs::path(folder) / "a.txt"), "hello");
  EXPECT_EQ(read_file(fs::path(folder) / "b.txt"), "hello");
  auto unpadded = files::decode_data_url_base64(folder, "c.txt", "aGVsbG8");
  ASSERT_FALSE(unpadded);
  EXPECT_TRUE(unpadded.error().starts_with("Не удалось декодировать base64: ")) << unpadded.error();
  EXPECT_FALSE(fs::exists(fs::path(folder) / "c.txt"));
}

TEST(HostHints, NameThisComputerOnlyByItsOwnNames) {
  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string name(host);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string short_name = name.substr(0, name.find('.'));
  if (short_name.empty() || short_name == "localhost") GTEST_SKIP() << "this computer has no host name of its own";
  auto names = this_computer_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "localhost"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "127.0.0.1"), 0);

  struct Case {
    std::vector<std::string> hints;
    bool match;
  } cases[] = {
      {{}, false},
      {{"localhost", "127.0.0.1"}, false},
      {{" " + short_name}, false},
      {{"", "elsewhere.example"}, false},
      {{"elsewhere.example", upper}, true},
      {{short_name}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(files::host_hints_match_this_computer({"up", c.hints}), c.match)
        << (c.hints.empty() ? "(none)" : c.hints.back());
}

}  // namespace
}  // namespace novra::test
