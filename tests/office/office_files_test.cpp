// office_file_save: the file id, the two roads, the 25 MiB limit and the
// way the file lands in Downloads (whole under its name, or not at all).
#include <gtest/gtest.h>

#include <thread>

#include "office/office_files.hpp"
#include "office_env.hpp"

namespace novra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using bridge::OwnerAccessKind;
namespace of = novra::office;

const std::string kId = "0123456789ab-report 2024.pdf";
const std::string kPath = "/api/files/0123456789ab-report%202024.pdf";

class OfficeFiles : public OfficeEnv {
 protected:
  fs::path downloads() const { return home.path() / "Downloads"; }
  // Every name in Downloads, hidden ones included.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(downloads(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string save(const std::string& id, const json& name = nullptr) {
    auto a = call("office_file_save", {{"fileId", id}, {"name", name}});
    return (a.ok ? "" : "ERR ") + (a.ok ? json::parse(a.text).get<std::string>() : a.text);
  }
};

TEST(OfficeFileId, ShapeOfTheId) {
  EXPECT_TRUE(of::office_file_id_valid("0123456789ab-a"));
  EXPECT_TRUE(of::office_file_id_valid(kId));
  EXPECT_TRUE(of::office_file_id_valid("0123456789ab-(1) [x]_y.z"));
  EXPECT_TRUE(of::office_file_id_valid("0123456789ab-" + std::string(207, 'x')));
  for (std::string bad : {std::string("0123456789AB-a"), std::string("0123456789ab_a"), std::string("0123456789ab-"),
                          std::string("0123456789ab-a..b"), std::string("0123456789ab-..")
                          , std::string("0123456789ab- a"), std::string("0123456789ab-a "),
                          std::string("0123456789ab-a/b"), std::string("0123456789ab-a%2Fb"),
                          std::string("0123456789ab-файл"), std::string("0123456789a-ab"),
                          "0123456789ab-" + std::string(208, 'x')})
    EXPECT_FALSE(of::office_file_id_valid(bad)) << bad;
}

TEST_F(OfficeFiles, MalformedIdsAreRefusedBeforeAnyRequest) {
  signed_in();
  for (std::string bad : {"0123456789AB-a.pdf", "0123456789ab_a.pdf", "0123456789ab-", "0123456789ab-../x",
                          "0123456789ab-a/../../b"})
    EXPECT_EQ(save(bad), "ERR Офис: неверный номер файла") << bad;
  EXPECT_TRUE(bridge.requests().empty());
}

TEST_F(OfficeFiles, SavedUnderItsNameAndNeverOverAnotherFile) {
  signed_in();
  bridge.route("GET", "/api/files/0123456789ab-report 2024.pdf", {.body = "PDF-1", .content_type = "application/pdf"});
  EXPECT_EQ(save(kId), (downloads() / "report 2024.pdf").string());
  EXPECT_EQ(bridge.requests().at(0).target, kPath);
  EXPECT_EQ(bridge.requests().at(0).header("authorization"), "Bearer s1");
  EXPECT_EQ(bridge.requests().at(0).header("x-device-token"), "");
  EXPECT_EQ(read_file(downloads() / "report 2024.pdf"), "PDF-1");
  // The same file again, and a name of spaces only: both kept beside it.
  EXPECT_EQ(save(kId, "   "), (downloads() / "report 2024 (1).pdf").string());
  // A name with separators keeps them out of the path.
  EXPECT_EQ(save(kId, " ../a:b/c.pdf "), (downloads() / ".._a_b_c.pdf").string());
  // Bidirectional controls are dropped: "\u202Egnp.exe" would show as "exe.png".
  EXPECT_EQ(save(kId, "\u202Egnp.exe"), (downloads() / "gnp.exe").string());
  EXPECT_EQ(listing(),
            (std::vector<std::string>{".._a_b_c.pdf", "gnp.exe", "report 2024 (1).pdf", "report 2024.pdf"}));
}

TEST_F(OfficeFiles, TwoSavesOfOneNameAtOnceKeepBoth) {
  signed_in();
  bridge.route("GET", "/api/files/0123456789ab-a.txt", {.body = "x", .delay = std::chrono::milliseconds(100)});
  std::string first, second;
  std::thread t([&] { first = save("0123456789ab-a.txt"); });
  second = save("0123456789ab-a.txt");
  t.join();
  EXPECT_NE(first, second);
  EXPECT_FALSE(first.starts_with("ERR")) << first;
  EXPECT_FALSE(second.starts_with("ERR")) << second;
  EXPECT_EQ(listing(), (std::vector<std::string>{"a (1).txt", "a.txt"}));
}

TEST_F(OfficeFiles, TheLimitIsTwentyFiveMebibytes) {
  signed_in();
  const std::string exact(of::kOfficeFileLimit, 'z');
  bridge.route("GET", "/api/files/0123456789ab-big.bin", {.body = exact});
  EXPECT_EQ(save("0123456789ab-big.bin"), (downloads() / "big.bin").string());
  EXPECT_EQ(fs::file_size(downloads() / "big.bin"), of::kOfficeFileLimit);
  bridge.route("GET", "/api/files/0123456789ab-big.bin", {.body = exact + "!"});
  EXPECT_EQ(save("0123456789ab-big.bin"), "ERR Файл больше 25 МБ: откройте письмо в своей почте");
  EXPECT_EQ(listing(), std::vector<std::string>{"big.bin"});
}

TEST_F(OfficeFiles, ABrokenDownloadLeavesNothingBehind) {
  signed_in();
  bridge.route("GET", "/api/files/0123456789ab-cut.bin", {.body = "half", .truncate_missing = 1000});
  EXPECT_TRUE(save("0123456789ab-cut.bin").starts_with("ERR Файл не докачался: "));
  EXPECT_TRUE(listing().empty());
  // A Downloads folder that cannot be written: nothing named, nothing left.
  bridge.route("GET", "/api/files/0123456789ab-ok.bin", {.body = "data"});
  fs::create_directories(downloads());
  fs::permissions(downloads(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(downloads().c_str(), W_OK) != 0) {  // root writes anyway
    EXPECT_TRUE(save("0123456789ab-ok.bin").starts_with("ERR Не удалось сохранить: "));
    fs::permissions(downloads(), fs::perms::owner_all);
    EXPECT_TRUE(listing().empty());
  }
  fs::permissions(downloads(), fs::perms::owner_all);
}

TEST_F(OfficeFiles, RefusalsOfTheSignedInBridge) {
  signed_in("s1");
  bridge.route("GET", "/api/files/0123456789ab-gone.pdf", {.status = 404});
  EXPECT_EQ(save("0123456789ab-gone.pdf"), "ERR Файл не найден: откройте письмо заново");
  bridge.route("GET", "/api/files/0123456789ab-no.pdf", {.status = 403});
  EXPECT_EQ(save("0123456789ab-no.pdf"), "ERR Мост не отдал файл (код 403)");
  // A 401, a refresh, and the file with the new token.
  bridge.handle("GET", "/api/files/0123456789ab-r.pdf", [](const RecordedRequest& r) {
    return r.header("authorization") == "Bearer s2" ? FakeReply{.body = "ok"} : FakeReply{.status = 401};
  });
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"s2"})"});
  EXPECT_EQ(save("0123456789ab-r.pdf"), (downloads() / "r.pdf").string());
  // A 401 whose refresh moves the session to another company account.
  signed_in("s3");
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"s4","tenant":{"id":"t9"}})"});
  EXPECT_EQ(save("0123456789ab-r.pdf"), "ERR Вход сменился: откройте письмо заново");
  // A refresh that finds another sign-in already there ends with its text.
  signed_in("s5");
  bridge.handle("POST", "/auth/refresh", [this](const RecordedRequest&) {
    write_session(session_on(bridge.base_url(), "s9", "boris", "t2"));
    return FakeReply{.body = R"({"sessionToken":"s6"})"};
  });
  EXPECT_EQ(save("0123456789ab-r.pdf"), "ERR Сессия сменилась — войдите снова");
  EXPECT_EQ(bridge.count("GET", "/api/files/0123456789ab-r.pdf"), 4u);
  // The bridge gone.
  bridge.stop();
  EXPECT_TRUE(save("0123456789ab-r.pdf").starts_with("ERR Не удалось подключиться к http://127.0.0.1:"));
}

TEST_F(OfficeFiles, TheOwnBridgeRoad) {
  host(OwnerAccessKind::NotYet);
  EXPECT_EQ(save(kId), std::string("ERR ") + bridge::kOfficeStartingText);
  host(OwnerAccessKind::Access);
  own.route("GET", "/api/files/0123456789ab-report 2024.pdf", {.body = "PDF-2"});
  EXPECT_EQ(save(kId, "отчёт.pdf"), (downloads() / "отчёт.pdf").string());
  EXPECT_EQ(own.requests().at(0).target, kPath);
  EXPECT_EQ(own.requests().at(0).header("authorization"), "Bearer " + owner_key);
  own.route("GET", "/api/files/0123456789ab-x.pdf", {.status = 404});
  EXPECT_EQ(save("0123456789ab-x.pdf"), "ERR Файл не найден: откройте письмо заново");
  own.route("GET", "/api/files/0123456789ab-x.pdf", {.status = 500});
  EXPECT_EQ(save("0123456789ab-x.pdf"), "ERR Офис не отдал файл (код 500)");
  // A redirect elsewhere is followed without the owner key.
  FakeBridge third;
  third.route("GET", "/elsewhere.pdf", {.body = "moved"});
  own.route("GET", "/api/files/0123456789ab-m.pdf",
            {.status = 302, .headers = {{"Location", third.base_url() + "/elsewhere.pdf"}}, .body = ""});
  EXPECT_EQ(save("0123456789ab-m.pdf"), (downloads() / "m.pdf").string());
  ASSERT_EQ(third.requests().size(), 1u);
  EXPECT_EQ(third.requests()[0].header("authorization"), "");
  third.stop();
  own.stop();
  EXPECT_EQ(save("0123456789ab-x.pdf"), std::string("ERR ") + bridge::kOfficeStartingText);
  EXPECT_TRUE(bridge.requests().empty());
}

TEST_F(OfficeFiles, DownloadsComesFromTheUserDirsFile) {
  signed_in();
  write_file(home.path() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
  bridge.route("GET", "/api/files/0123456789ab-a.txt", {.body = "x"});
  EXPECT_EQ(save("0123456789ab-a.txt"), (home.path() / "Загрузки" / "a.txt").string());
}

TEST_F(OfficeFiles, WritingNeverReplacesAFileThatAppearedMeanwhile) {
  fs::create_directories(downloads());
  write_file(downloads() / "n.txt", "old");
  auto path = of::write_new_file_in(downloads(), "n.txt", "new");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, downloads() / "n (1).txt");
  EXPECT_EQ(read_file(downloads() / "n.txt"), "old");
  EXPECT_EQ(read_file(*path), "new");
  EXPECT_EQ(listing(), (std::vector<std::string>{"n (1).txt", "n.txt"}));
}

}  // namespace
}  // namespace novra::test
