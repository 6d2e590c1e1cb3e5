// Uploads to an agent server: the upload-limit question, the streamed body,
// the time-out, one refresh after 401, and the texts of failed posts.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "bridge/account_generation.hpp"
#include "files/bridge_upload.hpp"
#include "files/upload_body.hpp"
#include "send_fixture.hpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;

class Upload : public FileSendTest {};

// The bridge is asked GET <root>/api/upload-limits only when the estimate is above
// kUploadLimitQueryThreshold. A 404 (older bridge) or a whole bodyMax below the estimate then
// refuses the send. A fractional or negative bodyMax, a non-JSON answer or a 500 is logged and let
// through.
TEST_F(Upload, TheBridgeIsAskedOnlyAboveTheThresholdAndOnlyAStatedLimitStops) {
  const std::uint64_t t = files::kUploadLimitQueryThreshold;
  // The root is the base cut before "/api/agents/", so the question goes to
  // /prefix/api/upload-limits.
  std::string base = server.base_url() + "/prefix/api/agents/a/b";
  struct Case {
    const char* name;
    std::uint64_t estimate;
    std::optional<FakeReply> answer;  // none: no request expected
    std::string error;                // "" = go ahead
    bool logged = false;
  };
  std::string older = "Файл 158 МБ не отправлен: сервер этого агента пока принимает файлы примерно до 150 МБ. "
                      "Обновите сервер или отправьте файл поменьше.";
  std::string small = "Файл 158 МБ не принят: сервер этого агента принимает файлы меньшего размера. Отправьте "
                      "файл поменьше или обновите сервер.";
  // bodyMax is one above the threshold, so an estimate of t+1 passes and t+2 is refused with the
  // "small" text, showing the limit is inclusive.
  std::string limit = std::to_string(t + 1);
  Case cases[] = {
      {"at the threshold", t, std::nullopt, ""},
      {"equal to the limit", t + 1, FakeReply{.body = R"({"bodyMax":)" + limit + "}"}, ""},
      {"one byte over", t + 2, FakeReply{.body = R"({"bodyMax":)" + limit + "}"}, small},
      {"older bridge", t + 1, FakeReply{.status = 404, .body = "{}"}, older},
      {"not whole", t + 1, FakeReply{.body = R"({"bodyMax":1.5e9})"}, "", true},
      {"negative", t + 1, FakeReply{.body = R"({"bodyMax":-1})"}, "", true},
      {"not JSON", t + 1, FakeReply{.body = "<html>"}, "", true},
      {"server error", t + 1, FakeReply{.status = 500, .body = "{}"}, "", true},
  };
  for (const auto& c : cases) {
    server.clear_routes();
    server.clear_requests();
    if (c.answer) server.route("GET", "/prefix/api/upload-limits", *c.answer);
    // The log is read before each case and searched from its old length, so only a line written
    // during this case counts.
    std::string log_before = log_text();
    auto r = files::bridge_check_upload_limit(base, "tok", c.estimate);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.name;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), c.answer ? 1u : 0u) << c.name;
    if (c.answer) {
      // The question carries the given token as a Bearer authorization header.
      EXPECT_EQ(seen[0].header("authorization"), "Bearer tok") << c.name;
    }
    bool logged = log_text().size() > log_before.size() &&
                  log_text().find("мост не назвал предел загрузки (", log_before.size()) != std::string::npos;
    EXPECT_EQ(logged, c.logged) << c.name;
  }

  // A base without "/api/agents/" asks under the whole base; a bridge that
  // cannot be reached never blocks.
  server.clear_routes();
  // Without "/api/agents/" the whole base is the root, so the question goes to
  // /solo/api/upload-limits.
  server.route("GET", "/solo/api/upload-limits", {.status = 404, .body = "{}"});
  EXPECT_EQ(files::bridge_check_upload_limit(server.base_url() + "/solo", "", t + 1).error(), older);
  // A bridge that cannot be reached gives success here, never a refusal.
  EXPECT_TRUE(files::bridge_check_upload_limit("http://127.0.0.1:1", "", t + 1));
}

// file_post_timeout depends on both the configured claudeTimeoutSec and the body size. With 600 s
// configured, 100 MiB gives 1000 s; with 30 s configured, 1 MiB gives 64 s.
TEST_F(Upload, TimeOutGrowsWithTheBodyAndSizesAreShownInWholeMegabytes) {
  write_file(home.data_dir() / "config.json", R"({"claudeTimeoutSec": 600})");
  EXPECT_EQ(files::file_post_timeout(100ull << 20), 1000s);
  write_file(home.data_dir() / "config.json", R"({"claudeTimeoutSec": 30})");
  EXPECT_EQ(files::file_post_timeout(1ull << 20), 64s);
  // The tests pair a body length of 4'194'304 with 3 МБ and 40 MiB with 30 МБ, three quarters of
  // the length in each case.
  EXPECT_EQ(files::size_in_mb(4'194'304), 3u);
  // bridge_root cuts at the first "/api/agents/", so a second one later in the path is dropped
  // along with the rest.
  EXPECT_EQ(files::bridge_root("https://b.example/x/api/agents/1/api/agents/2"), "https://b.example/x");
}

// bridge_file_request_error turns a failed post into user text. A reset on a 40 MiB body blames
// size, but the same reset on 32 MiB, and any time-out, are reported as connection failures. A 413
// always blames size, and other statuses quote the bridge's text.
TEST_F(Upload, FailedPostsAreWordedForTheUser) {
  auto transport = [](std::string message) {
    return http::Outcome(std::unexpected(http::TransportError{http::ErrorClass::Other, http::IoKind::None, message,
                                                              message, "u"}));
  };
  auto answer = [](int status, std::string body) { return http::Outcome(http::Response{status, {}, body, "u"}); };
  // The surrounding spaces are trimmed before the cut to 200 characters, so exactly 200 'p'
  // remain. The JSON "error" field above is quoted in full, all 300 characters.
  std::string long_page = "  " + std::string(300, 'p') + "  ";
  std::string long_error = std::string(300, 'e');
  struct Case {
    std::uint64_t length;
    http::Outcome outcome;
    std::string text;
  } cases[] = {
      {40ull << 20, transport("Send failure: Connection reset by peer"),
       "Передача файла 30 МБ прервалась. Возможно, сервер этого агента пока не принимает такие большие файлы: "
       "отправьте файл поменьше или обновите сервер."},
      {40ull << 20, transport("Operation timed out after 60000 milliseconds"),
       "Не удалось соединиться с мостом: Operation timed out after 60000 milliseconds"},
      {40ull << 20, transport("bridge.example:443 не ответил вовремя — время ожидания ответа истекло (60 с)"),
       "Не удалось соединиться с мостом: bridge.example:443 не ответил вовремя — время ожидания ответа истекло (60 с)"},
      {32ull << 20, transport("Send failure: Connection reset by peer"),
       "Не удалось соединиться с мостом: Send failure: Connection reset by peer"},
      {100, answer(413, ""),
       "Файл 1 МБ не принят: сервер этого агента принимает файлы меньшего размера. Отправьте файл поменьше или "
       "обновите сервер."},
      {4'194'304, answer(413, ""),
       "Файл 3 МБ не принят: сервер этого агента принимает файлы меньшего размера. Отправьте файл поменьше или "
       "обновите сервер."},
      {10, answer(400, json{{"error", long_error}}.dump()), "Мост вернул ошибку (HTTP 400): " + long_error},
      {10, answer(502, long_page), "Мост вернул ошибку (HTTP 502): " + std::string(200, 'p')},
  };
  for (const auto& c : cases) EXPECT_EQ(files::bridge_file_request_error(c.length, "u", c.outcome), c.text);
}

// UploadBody assembles JSON from plain text, a file streamed as base64 and an escaped string. Its
// size must match the dump of the same object.
TEST_F(Upload, BodiesStreamFromDiskExactlyAndRefreshOnceAfter401) {
  std::string content;
  for (int i = 0; i < 200'000; ++i) content.push_back(static_cast<char>(i * 7 % 256));
  write_file(home.path() / "f.bin", content);
  files::UploadBody body;
  body.add_text("{\"contentBase64\":\"");
  body.add_file_base64(home.path() / "f.bin", content.size());
  body.add_text("\",\"filename\":");
  // The quotes and non-ASCII letters in the name must come out escaped exactly as the json dump
  // writes them.
  ASSERT_TRUE(body.add_string("ф \"x\".bin"));
  body.add_text("}");
  std::string expected = json{{"contentBase64", base64_of(content)}, {"filename", "ф \"x\".bin"}}.dump();
  ASSERT_EQ(body.size(), expected.size());

  // The session file points at this server and holds the refresh token that a 401 will use.
  write_file(home.data_dir() / "session.json",
             json{{"bridgeUrl", server.base_url()}, {"sessionToken", "old"}, {"refreshToken", "r1"},
                  {"login", "anna"}}
                 .dump());
  server.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"new"})"});
  // The scripted replies are served in order: the first 401 leads to one refresh that yields
  // "new", and the next post gets "ok".
  server.script("POST", "/upload",
                {{.status = 401, .body = "{}"}, {.body = R"({"reply":"ok"})"}, {.status = 401, .body = "{}"}});
  auto r = files::bridge_file_post(server.base_url() + "/upload", body, "old");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["reply"], "ok");
  auto posts = server.requests("POST", "/upload");
  ASSERT_EQ(posts.size(), 2u);
  // Both posts carry the identical body, so the retry reads the file from disk again.
  for (const auto& p : posts) {
    EXPECT_EQ(p.body, expected);
    EXPECT_EQ(p.header("content-type"), "application/json");
  }
  EXPECT_EQ(posts[0].header("authorization"), "Bearer old");
  EXPECT_EQ(posts[1].header("authorization"), "Bearer new");

  // The second 401 after a refresh is reported, not refreshed again.
  server.clear_requests();
  write_file(home.data_dir() / "session.json",
             json{{"bridgeUrl", server.base_url()}, {"sessionToken", "new"}, {"refreshToken", "r2"},
                  {"login", "anna"}}
                 .dump());
  server.script("POST", "/upload", {{.status = 401, .body = "{}"}});
  server.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"newer"})"});
  r = files::bridge_file_post(server.base_url() + "/upload", body, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Мост вернул ошибку (HTTP 401): {}");
  // Two posts and one refresh: after a refresh, a second 401 ends the call with its status and
  // body.
  EXPECT_EQ(server.count("POST", "/upload"), 2u);
  EXPECT_EQ(server.count("POST", "/auth/refresh"), 1u);

  // A file that changed after it was measured is not sent with a lying length.
  write_file(home.path() / "f.bin", content.substr(1000));
  server.clear_requests();
  // The body still declares the 200'000-byte length measured earlier, but the file is now 1000
  // bytes shorter.
  r = files::bridge_file_post(server.base_url() + "/upload", body, "newer");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("файл изменился во время отправки"), std::string::npos) << r.error();
}

// A peer that takes the connection and closes it while the body arrives.
TEST_F(Upload, AConnectionBrokenOffDuringALargeBodyBlamesTheSize) {
  // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname reads back
  // into addr.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(::listen(fd, 1), 0);
  std::thread peer([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[65536];
    std::size_t seen = 0;
    // The peer reads roughly 1 MiB of the body at most before cutting the connection.
    while (seen < (1u << 20)) {
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen += static_cast<std::size_t>(n);
    }
    linger off{1, 0};  // reset, not a polite close
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(c);
  });
  fs::path big = home.path() / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  // A sparse 30 MiB file with nothing written; its base64 body is about 40 MiB, large enough for a
  // reset to be blamed on size.
  fs::resize_file(big, 30ull << 20);
  files::UploadBody body;
  body.add_file_base64(big, 30ull << 20);
  auto r = files::bridge_file_post("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/upload", body, "t");
  peer.join();
  ::close(fd);
  ASSERT_FALSE(r);
  // A reset while the body is still going out is worded as the size problem, naming the 30 МБ file
  // size.
  EXPECT_TRUE(r.error().starts_with("Передача файла 30 МБ прервалась.")) << r.error();
}

}  // namespace
}  // namespace novra::test
