// Files of bridge messages brought into the file store: what is remembered
// as missing, what is asked again, and that nothing half-written stays.
#include "turn_fixture.hpp"

#include "support/fake_bridge.hpp"
#include "turns/bridge_download.hpp"
#include "turns/reply_files.hpp"

namespace novra::test {
namespace {

// Each test starts and ends with an empty record of failed downloads, so a remembered failure does
// not carry from one test into the next.
class BridgeDownload : public TurnTest {
 protected:
  BridgeDownload() { turns::connectors_clear_failed_downloads(); }
  ~BridgeDownload() override { turns::connectors_clear_failed_downloads(); }
  // Calls the real download against the fake server's base URL, passing the message's id, name and
  // path.
  turns::BridgeDownloadOutcome get(const std::string& id, const std::string& name, const std::string& path,
                                   std::optional<std::string> token = std::nullopt,
                                   std::optional<std::string> mime = std::nullopt) {
    return turns::bridge_download_file(server.base_url(), token, id, name, path, mime);
  }
  // Counts entries in the file store folder. It dereferences the folder path, so that folder must
  // be configured.
  std::size_t files_in_store() {
    auto dir = turns::connectors_files_dir();
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(*dir)) (void)e, ++n;
    return n;
  }
  FakeBridge server;
};

TEST_F(BridgeDownload, SavesOnceAndReusesTheLocalFile) {
  server.route("GET", "/f/1", {.status = 200, .body = "abc", .content_type = "application/pdf"});
  // The name holds a slash and a backslash, and the requested mime type differs in case from the
  // one the server sends.
  auto first = get("id/1", "a/b\\c.PDF", "/f/1", std::string("tok"), std::string("Application/PDF"));
  ASSERT_TRUE(std::holds_alternative<turns::Attachment>(first));
  const auto& a = std::get<turns::Attachment>(first);
  EXPECT_EQ(a.name, "a/b\\c.PDF");
  EXPECT_EQ(a.mime, "application/pdf");
  EXPECT_EQ(fs::path(a.path).parent_path(), *turns::connectors_files_dir());
  // The stored file gets a generated "bridge-" name, while the attachment's display name keeps the
  // original text.
  EXPECT_TRUE(fs::path(a.path).filename().string().starts_with("bridge-")) << a.path;
  EXPECT_EQ(fs::path(a.path).filename().string().find('\\'), std::string::npos);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok");
  // The second call, with an empty token, must reuse the saved file: same path, one request, one
  // file.
  auto again = get("id/1", "a/b\\c.PDF", "/f/1", std::string(""));
  ASSERT_TRUE(std::holds_alternative<turns::Attachment>(again));
  EXPECT_EQ(std::get<turns::Attachment>(again).path, a.path);
  EXPECT_EQ(server.count("GET", "/f/1"), 1u);
  EXPECT_EQ(files_in_store(), 1u);
}

TEST_F(BridgeDownload, MissingFilesAreRememberedOtherFailuresAreNot) {
  // Only 404 and 410 count as missing and are remembered. Every other status comes back with a
  // message and is asked again each time.
  struct Case {
    int status;
    bool remembered;
  } cases[] = {{404, true}, {410, true}, {401, false}, {403, false}, {408, false}, {429, false}, {500, false}};
  for (const auto& c : cases) {
    std::string id = "s" + std::to_string(c.status);
    std::string path = "/f/" + id;
    server.route("GET", path, {.status = c.status, .body = "x"});
    auto r = get(id, "x.txt", path);
    ASSERT_TRUE(std::holds_alternative<turns::BridgeDownloadSkipped>(r));
    EXPECT_EQ(std::get<turns::BridgeDownloadSkipped>(r).remembered, c.remembered) << c.status;
    auto again = get(id, "x.txt", path);
    auto& s = std::get<turns::BridgeDownloadSkipped>(again);
    EXPECT_EQ(s.remembered, c.remembered) << c.status;
    EXPECT_EQ(s.message.has_value(), !c.remembered) << c.status;
    // Example: for 404 the second call answers from memory, so one request is made; for 500 it
    // asks again, so two are made.
    EXPECT_EQ(server.count("GET", path), c.remembered ? 1u : 2u) << c.status;
  }
  turns::connectors_clear_failed_downloads();
  get("s404", "x.txt", "/f/s404");
  // The remembered 404 was cleared just above, so it is requested a second time.
  EXPECT_EQ(server.count("GET", "/f/s404"), 2u);
  EXPECT_EQ(files_in_store(), 0u) << "no partial files left";
}

TEST_F(BridgeDownload, BrokenBodiesAndForeignAddressesLeaveNothing) {
  FakeReply cut{.status = 200, .body = "half", .content_type = "application/octet-stream"};
  // The reply promises 1000 more bytes than it sends, so reading the body fails partway through.
  cut.truncate_missing = 1000;
  server.route("GET", "/f/cut", cut);
  auto r = get("cut", "c.bin", "/f/cut");
  ASSERT_TRUE(std::holds_alternative<turns::BridgeDownloadSkipped>(r));
  EXPECT_TRUE(std::get<turns::BridgeDownloadSkipped>(r).message->starts_with("чтение тела c.bin: "))
      << *std::get<turns::BridgeDownloadSkipped>(r).message;
  // Paths that would lead off the bridge's host or break the request line must be refused before
  // any request is sent.
  for (std::string path : {"//evil.example/x", "@evil.example/x", "x", "/a\r\nb", ".evil.example/x"}) {
    auto skipped = get("p" + path, "x.bin", path, std::string("tok"));
    ASSERT_TRUE(std::holds_alternative<turns::BridgeDownloadSkipped>(skipped)) << path;
  }
  // The only request is the truncated download; none of the refused paths reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(files_in_store(), 0u);
}

}  // namespace
}  // namespace novra::test
