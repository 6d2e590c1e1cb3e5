// The file store: names, storing, the drop rule, listing, deleting and
// reading back, against real files in a private HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "files/base64.hpp"
#include "files/drops.hpp"
#include "files/store.hpp"
#include "files/store_commands.hpp"
#include "lib.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace novra;
using namespace std::chrono_literals;
using novra::test::read_file;
using novra::test::write_file;

namespace {

class Store : public novra::test::TempHomeTest {
 protected:
  // Drops and the duration probe are process-wide. Each test starts with no drops and leaves
  // neither drops nor a probe to the next one.
  Store() { files::forget_dropped_paths(); }
  ~Store() override {
    files::set_duration_probe(nullptr);
    files::forget_dropped_paths();
  }
  fs::path store() const { return home.data_dir() / "files"; }
  fs::path avatars() const { return home.data_dir() / "avatars"; }
};

// The stored name: "YYYYmmdd-HHMMSS-mmm-" followed by the sanitised name.
std::string stored_suffix(const std::string& path) {
  static const std::regex stamp(R"(^\d{8}-\d{6}-\d{3}-(.*)$)");
  std::smatch m;
  std::string name = fs::path(path).filename().string();
  // When no stamp matches, it returns a marker holding the actual file name, so the failed
  // expectation shows what was stored.
  return std::regex_match(name, m, stamp) ? m[1].str() : "<no stamp: " + name + ">";
}

}  // namespace

TEST(FileNames, SanitizeFlattensSeparatorsAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a/b.txt", "a_b.txt"},       {"a:b\\c.txt", "a_b_c.txt"}, {"отчёт 1.pdf", "отчёт 1.pdf"},
      {std::string("a\0b", 3), "a_b"}, {"../x", ".._x"},          {"", ""},
  };
  // Slash, colon, backslash and NUL each become "_". Dots stay, so "../x" gives ".._x", and an
  // empty name stays empty.
  for (const auto& c : cases) EXPECT_EQ(files::sanitize_file_name(c.in), c.out) << c.in;
}

TEST_F(Store, UniqueNameCountsBeforeTheExtension) {
  fs::path dir = home.path() / "d";
  struct Case {
    std::string name, second, third;
  } cases[] = {
      {"report.pdf", "report (1).pdf", "report (2).pdf"},
      {"notes", "notes (1)", "notes (2)"},
      {".env", ".env (1)", ".env (2)"},
      {"a.tar.gz", "a.tar (1).gz", "a.tar (2).gz"},
  };
  // The folder d does not exist yet, so the first answer is the plain name. Each case then takes
  // one copy and then two. A leading dot is not an extension, so ".env" is counted at its end. For
  // "a.tar.gz" only the last extension is split off, giving "a.tar (1).gz".
  for (const auto& c : cases) {
    EXPECT_EQ(files::files_unique_name(dir, c.name), dir / c.name);
    write_file(dir / c.name, "x");
    EXPECT_EQ(files::files_unique_name(dir, c.name), dir / c.second);
    write_file(dir / c.second, "x");
    EXPECT_EQ(files::files_unique_name(dir, c.name), dir / c.third);
  }
  // A dangling link is taken too: writing through it would land elsewhere.
  fs::create_symlink(home.path() / "nowhere", dir / "link.txt");
  EXPECT_EQ(files::files_unique_name(dir, "link.txt"), dir / "link (1).txt");
}

TEST_F(Store, RefusesUnattachableTypesBeforeTheSize) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"README", "README"}, {".env", ".env"}, {"name.", "name."}, {"tools\\setup.exe", "setup.exe"},
      {"dir/run.exe", "run.exe"}, {"x.pdf.exe", "x.pdf.exe"},
  };
  // No extension, a dotfile, a trailing dot and .exe are all refused, judged by the last extension
  // as in x.pdf.exe. The message shows only the part after the last "/" or "\\", as with
  // "tools\\setup.exe".
  for (const auto& c : cases) {
    auto got = files::files_store_attachment("x", c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), "Такой тип файла приложить нельзя: " + c.shown);
  }
  // The refusals wrote nothing: the store folder is absent or empty.
  EXPECT_FALSE(fs::exists(store()) && !fs::is_empty(store()));
}

TEST_F(Store, StoresUnderAStampedNameWithTypeAndKind) {
  struct Case {
    std::string name, stored, mime, kind;
  } cases[] = {
      {"A.PDF", "A.PDF", "application/pdf", "document"},
      {"photo.HEIC", "photo.HEIC", "image/heic", "image"},
      {"clip.mp4", "clip.mp4", "application/octet-stream", "document"},
      {"a:b\\c.txt", "a_b_c.txt", "text/plain", "document"},
      {"отчёт.md", "отчёт.md", "application/octet-stream", "document"},
      {"song.MP3", "song.MP3", "audio/mpeg", "audio"},
  };
  // The mime follows the extension regardless of case. .mp4 and .md get application/octet-stream
  // and kind document. The returned name is the one given, while the stored file name is the
  // sanitised one.
  for (const auto& c : cases) {
    auto got = files::files_store_attachment("content of " + c.name, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->mime, c.mime) << c.name;
    EXPECT_EQ(got->kind, c.kind) << c.name;
    EXPECT_EQ(stored_suffix(got->path), c.stored);
    EXPECT_EQ(fs::path(got->path).parent_path(), store());
    EXPECT_EQ(read_file(got->path), "content of " + c.name);
    EXPECT_FALSE(got->durationMs);  // no probe installed
  }
}

TEST_F(Store, AudioGetsItsDurationFromTheProbe) {
  std::vector<fs::path> probed;
  // The probe records each path it is asked about. It answers 12500 ms for .webm and nullopt for
  // everything else.
  files::set_duration_probe([&](const fs::path& p) -> std::optional<std::uint64_t> {
    probed.push_back(p);
    return p.extension() == ".webm" ? std::optional<std::uint64_t>(12500) : std::nullopt;
  });
  auto voice = files::files_store_attachment("ogg", "voice.webm");
  ASSERT_TRUE(voice) << voice.error();
  EXPECT_EQ(voice->kind, "audio");
  EXPECT_EQ(voice->mime, "audio/webm");
  EXPECT_EQ(voice->durationMs, 12500u);
  // .wav counts as audio and is probed, but the probe answers nullopt, so no duration is set.
  auto unknown = files::files_store_attachment("wav", "v.wav");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->durationMs);
  auto doc = files::files_store_attachment("pdf", "d.pdf");
  ASSERT_TRUE(doc);
  // Only audio is probed, and on the stored file.
  ASSERT_EQ(probed.size(), 2u);
  // The probe is given the stored file's path, not the caller's name.
  EXPECT_EQ(probed[0], fs::path(voice->path));
}

TEST_F(Store, TheSizeLimitIsInclusive) {
  // Exactly kStoreFileLimit bytes are stored, and one byte more is refused with the store's size
  // message.
  std::string content(files::kStoreFileLimit, 'z');
  auto exact = files::files_store_attachment(content, "big.txt");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(fs::file_size(exact->path), files::kStoreFileLimit);
  fs::remove(exact->path);
  content.push_back('z');
  auto over = files::files_store_attachment(content, "big.txt");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Файл слишком большой: агенту можно отправить файл до 200 МБ.");
}

TEST_F(Store, StoresOfOneNameAtOnceKeepEveryFile) {
  // Same name in the same millisecond gets the same stamped name; no store
  // may overwrite another's file.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::vector<std::vector<model::Attachment>> got(kThreads);
  // Every thread spins on go, so their stores start together and overlap as much as possible.
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        auto a = files::files_store_attachment("t" + std::to_string(t) + "-" + std::to_string(i), "same.txt");
        if (a) got[t].push_back(*a);
      }
    });
  go = true;
  for (auto& th : threads) th.join();
  // All 200 stores (8 threads × 25) must succeed, each with its own path and its own content.
  std::set<std::string> paths;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(paths.insert(got[t][i].path).second) << "two stores share " << got[t][i].path;
      EXPECT_EQ(read_file(got[t][i].path), "t" + std::to_string(t) + "-" + std::to_string(i));
    }
  }
}

TEST_F(Store, SaveFileDecodesDataUrlsAndStrictBase64) {
  // "%PDF-" in a data URL: only what follows "base64," is decoded.
  auto pdf = files::save_file("data:application/pdf;base64,JVBERi0=", "doc.pdf");
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_EQ(read_file(pdf->path), "%PDF-");
  auto bare = files::save_file("aGVsbG8=", "h.txt");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(read_file(bare->path), "hello");
  // Each malformed input is refused with the decode prefix: missing padding, padding over set
  // bits, an inner space, excess padding, a short group, and non-alphabet characters after a data
  // URL prefix.
  for (std::string bad : {"aGVsbG8", "aGVsbG9=", "aGV sbG8=", "aGVsbG8==", "a===", "data:x;base64,@@@@"}) {
    auto got = files::save_file(bad, "h.txt");
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().starts_with("Не удалось декодировать base64: ")) << got.error();
  }
}

TEST(Base64, RoundTripsEveryLengthAndRefusesStrayBits) {
  std::string bytes;
  // Every length from 0 to 299 must round-trip. Each added byte is n*37+11 wrapped to char, so the
  // values spread over the byte range.
  for (int n = 0; n < 300; ++n) {
    auto text = files::base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = files::base64_decode(text);
    ASSERT_TRUE(back) << n << ": " << back.error();
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
  EXPECT_EQ(files::base64_encode("\xfb\xff"), "+/8=");
  EXPECT_FALSE(files::base64_decode("QR=="));  // "A" is QQ==; R leaves bits set
  EXPECT_FALSE(files::base64_decode("QUJ="));  // "AB" is QUI=
  // Padding is allowed only at the very end, so a padded group followed by another is refused.
  EXPECT_FALSE(files::base64_decode("QUI=QUI="));
  EXPECT_FALSE(files::base64_decode("-_8="));  // the URL-safe alphabet is not this one
}

TEST_F(Store, AttachTakesOnlyAFreshDropAndOnlyOnce) {
  fs::path outside = home.path() / "Desktop" / "plan.pdf";
  write_file(outside, "plan");
  const std::string p = outside.string();
  // A path that was never dropped on the window is refused.
  EXPECT_EQ(files::attach_file_from_path(p).error(), "Этот файл не перетаскивали в окно");

  files::record_dropped_paths({p});
  // A recorded drop is stored under a stamped name and then used up, so the next attempt is
  // refused.
  auto got = files::attach_file_from_path(p);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->name, "plan.pdf");
  EXPECT_EQ(got->mime, "application/pdf");
  EXPECT_EQ(stored_suffix(got->path), "plan.pdf");
  EXPECT_EQ(read_file(got->path), "plan");
  EXPECT_EQ(files::attach_file_from_path(p).error(), "Этот файл не перетаскивали в окно");

  // Drops are compared in canonical form: the file reached another way counts.
  files::record_dropped_paths({(home.path() / "Desktop" / "." / "plan.pdf").string()});
  // The recorded path with "." and the attached path with ".." lead to the same file and match
  // once both are canonical.
  EXPECT_TRUE(files::attach_file_from_path((home.path() / "Desktop" / ".." / "Desktop" / "plan.pdf").string()));

  // Age: 59 s is still fresh, 60 s is not.
  auto now = std::chrono::steady_clock::now();
  // record_dropped_paths takes the drop's time. A drop 59 seconds old is accepted; one 60 seconds
  // old is not.
  files::record_dropped_paths({p}, now - 59s);
  EXPECT_TRUE(files::attach_file_from_path(p));
  files::record_dropped_paths({p}, now - 60s);
  EXPECT_EQ(files::attach_file_from_path(p).error(), "Этот файл не перетаскивали в окно");
}

TEST_F(Store, ADropTheDesktopReportsThroughItsHookCanBeAttached) {
  fs::path outside = home.path() / "Desktop" / "plan.pdf";
  write_file(outside, "plan");
  novra::DesktopStart start;
  // The desktop's files_dropped hook records the drop, so the path can then be attached.
  start.files_dropped({outside.string()});
  EXPECT_TRUE(files::attach_file_from_path(outside.string()));
}

TEST_F(Store, AttachRemembersOnlyTheLast64Drops) {
  std::vector<std::string> paths;
  // After 65 drops the oldest is forgotten: paths[0] is refused while paths[1] and paths[64] are
  // still accepted.
  for (int i = 0; i < 65; ++i) {
    fs::path f = home.path() / "drops" / ("f" + std::to_string(i) + ".txt");
    write_file(f, "x");
    paths.push_back(f.string());
    files::record_dropped_paths({f.string()});
  }
  EXPECT_EQ(files::attach_file_from_path(paths[0]).error(), "Этот файл не перетаскивали в окно");
  EXPECT_TRUE(files::attach_file_from_path(paths[1]));
  EXPECT_TRUE(files::attach_file_from_path(paths[64]));
}

TEST_F(Store, AttachReportsWhatIsWrongWithTheDroppedPath) {
  fs::path folder = home.path() / "folder";
  fs::create_directories(folder);
  const std::string missing = (home.path() / "gone.txt").string();
  files::record_dropped_paths({folder.string(), missing});
  // A folder and a missing path are each reported with their own message.
  EXPECT_EQ(files::attach_file_from_path(folder.string()).error(), "Это не файл: " + folder.string());
  EXPECT_EQ(files::attach_file_from_path(missing).error(), "Файл не найден: " + missing);
  // The drop was used up by the failed attempt.
  write_file(missing, "now here");
  EXPECT_EQ(files::attach_file_from_path(missing).error(), "Этот файл не перетаскивали в окно");
  // Not regular (a device): refused rather than copied forever.
  files::record_dropped_paths({"/dev/zero"});
  // /dev/zero exists but is not a regular file. It is refused with the attach prefix and nothing
  // is written to the store.
  auto dev = files::attach_file_from_path("/dev/zero");
  ASSERT_FALSE(dev);
  EXPECT_TRUE(dev.error().starts_with("Не удалось прикрепить файл: ")) << dev.error();
  EXPECT_TRUE(fs::is_empty(store()));
}

TEST_F(Store, ListShowsTheUsersFilesNewestFirst) {
  fs::create_directories(store() / "sub");
  // Files starting with tts-, rec- or whisper-, dotfiles and the sub folder are left out of the
  // list.
  for (std::string hidden : {"tts-1.wav", "rec-2.webm", "whisper-3.txt", ".hidden"}) write_file(store() / hidden, "h");
  write_file(store() / "old.pdf", "old");
  write_file(store() / "new.png", "newer");
  auto t = fs::file_time_type::clock::now();
  fs::last_write_time(store() / "old.pdf", t - 100s);
  fs::last_write_time(store() / "new.png", t - 10s);
  fs::create_symlink(store() / "old.pdf", store() / "link.txt");
  // old.pdf's time is set once more after the link is made; the link reports the time of the file
  // it leads to.
  fs::last_write_time(store() / "old.pdf", t - 100s);

  auto list = files::list_files();
  ASSERT_TRUE(list) << list.error();
  // Only new.png, old.pdf and link.txt are listed.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "new.png");
  EXPECT_EQ((*list)[0].mime, "image/png");
  EXPECT_EQ((*list)[0].kind, "image");
  EXPECT_EQ((*list)[0].sizeBytes, 5u);
  EXPECT_EQ((*list)[0].path, (store() / "new.png").string());
  // The link lists as the file it leads to (same time, kept in folder order).
  std::set<std::string> rest = {(*list)[1].name, (*list)[2].name};
  EXPECT_EQ(rest, (std::set<std::string>{"old.pdf", "link.txt"}));
  EXPECT_EQ((*list)[1].modifiedTs, (*list)[2].modifiedTs);
  // modifiedTs is whole seconds since the epoch of the system clock, converted from the file
  // clock.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  fs::file_time_type::clock::to_sys(t - 10s).time_since_epoch())
                  .count();
  EXPECT_EQ((*list)[0].modifiedTs, static_cast<std::uint64_t>(secs));
}

TEST_F(Store, DeleteAndReadStayInsideTheStore) {
  write_file(store() / "a.txt", "abc");
  write_file(avatars() / "agent.png", "png");
  write_file(home.path() / "secret.txt", "secret");
  fs::create_symlink(store() / "a.txt", home.path() / "to-a.txt");

  // This path climbs from files/ past the data folder to secret.txt in HOME.
  const std::string escape = (store() / ".." / ".." / "secret.txt").string();
  EXPECT_EQ(files::read_file_base64_command(escape).error(), "Доступ к файлу запрещён");
  EXPECT_EQ(files::delete_file(escape).error(), "Недопустимый путь (вне хранилища файлов)");
  // The store folder itself cannot be deleted, only files inside it.
  EXPECT_EQ(files::delete_file(store().string()).error(), "Недопустимый путь (вне хранилища файлов)");
  EXPECT_TRUE(fs::exists(home.path() / "secret.txt"));

  // A link from outside into the store reaches the file of the store.
  EXPECT_EQ(*files::read_file_base64_command((home.path() / "to-a.txt").string()), "YWJj");
  // Pictures can be read, not deleted.
  EXPECT_EQ(*files::read_file_base64_command((avatars() / "agent.png").string()), "cG5n");
  EXPECT_EQ(files::delete_file((avatars() / "agent.png").string()).error(),
            "Недопустимый путь (вне хранилища файлов)");

  const std::string missing = (store() / "none.txt").string();
  // A missing file gives the operating system's error text after each command's own prefix.
  EXPECT_EQ(files::read_file_base64_command(missing).error(),
            "Не удалось прочитать файл: No such file or directory (os error 2)");
  EXPECT_EQ(files::delete_file(missing).error(), "Файл не найден: No such file or directory (os error 2)");

  EXPECT_TRUE(files::delete_file((store() / "a.txt").string()));
  EXPECT_FALSE(fs::exists(store() / "a.txt"));
}

TEST_F(Store, ReadRefusesFilesOverItsLimit) {
  write_file(store() / "ten.bin", std::string(10, 'x'));
  const std::string p = (store() / "ten.bin").string();
  // The limit is inclusive: 10 bytes pass a limit of 10.
  EXPECT_TRUE(files::read_file_base64(p, 10));
  // The message states the limit in whole MB, so a limit of 9 bytes shows as 0.
  EXPECT_EQ(files::read_file_base64(p, 9).error(), "Файл слишком большой (>0 МБ)");
  // The window's limit is 64 MiB; a sparse file one byte longer is refused
  // without being read.
  fs::path big = store() / "big.bin";
  write_file(big, "");
  // resize_file makes a sparse file, so the oversized file takes no real data. Its size is refused
  // before anything is read.
  fs::resize_file(big, files::kReadFileCommandLimit + 1);
  EXPECT_EQ(files::read_file_base64_command(big.string()).error(), "Файл слишком большой (>64 МБ)");
  EXPECT_EQ(files::read_file_base64(big.string(), 1).error(), "Файл слишком большой (>0 МБ)");
  // When the limit given is kStoreFileLimit, the refusal uses the store's 200 MB message instead
  // of the MB-figure one.
  fs::resize_file(big, files::kStoreFileLimit + 1);
  EXPECT_EQ(files::read_file_base64(big.string(), files::kStoreFileLimit).error(),
            "Файл слишком большой: агенту можно отправить файл до 200 МБ.");
}

TEST_F(Store, FoldersThatCannotBeMadeAreReported) {
  // A file where files/ belongs makes the folder impossible to create, and both saving and listing
  // report that.
  write_file(home.data_dir() / "files", "a file where the folder belongs");
  auto got = files::save_file("YQ==", "a.txt");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Не удалось создать files/: ")) << got.error();
  EXPECT_TRUE(files::list_files().error().starts_with("Не удалось создать files/: "));
}
