// Agents behind an HTTP agent server: the streamed turn, the one-shot
// message with its repeats, uploads and reply files, against a scripted
// loopback server.
#include "turn_fixture.hpp"

#include "bridge/shared_clients.hpp"
#include "support/bridge_env.hpp"
#include "support/fake_bridge.hpp"
#include "turns/history.hpp"
#include "turns/http_connector.hpp"
#include "turns/http_reply_files.hpp"
#include "turns/one_shot.hpp"
#include "turns/reply_files.hpp"
#include "turns/session_ids.hpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;

// Builds well-formed SSE frames, each ended by a blank line, one per event name and data pair.
std::string sse(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string out;
  for (const auto& [name, data] : events) out += "event: " + name + "\ndata: " + data + "\n\n";
  return out;
}

// Marks the reply as an event stream and queues each piece in order with a 5 ms value. This lets a
// test split the stream wherever it likes, including between lines of one event.
FakeReply stream_reply(std::vector<std::string> pieces) {
  FakeReply r;
  r.content_type = "text/event-stream";
  for (auto& p : pieces) r.stream.push_back({std::move(p), 5ms});
  return r;
}

class HttpAgent : public TurnTest {
 protected:
  // Shortens the pause between repeated one-shot sends so the repeat tests run quickly; the
  // destructor puts the 3000 ms pause back for later tests.
  HttpAgent() { turns::one_shot_testing_set_http_retry_pause(1ms); }
  ~HttpAgent() override { turns::one_shot_testing_set_http_retry_pause(3000ms); }

  // The connector URL ends in /send on the fake server. A token defaults to "tok-1", an empty
  // string stores an empty token, and nullopt leaves the token field out.
  void add_http_agent(const std::string& id, std::optional<std::string> token = "tok-1") {
    json connector = {{"kind", "http"}, {"url", server.base_url() + "/send"}};
    if (token) connector["token"] = *token;
    add_agent({{"id", id}, {"connector", connector}});
  }
  // Every call gets a fresh request id "req-N" from the counter; wait_done and trace look results
  // up by that id. Returns "" if the turn could not start.
  std::string start(const std::string& agent, const std::string& text, std::optional<std::string> mid = {}) {
    auto r = turns::chat_stream(shell, turns::StreamedTurnArgs{agent, text, std::nullopt, std::nullopt, std::nullopt,
                                                               "req-" + std::to_string(++n_), mid});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : "";
  }
  // Lists the reply files saved on disk, or nothing when the connector files folder is
  // unavailable.
  std::vector<fs::path> stored_files() {
    std::vector<fs::path> out;
    auto dir = turns::connectors_files_dir();
    if (!dir) return out;
    for (const auto& e : fs::directory_iterator(*dir)) out.push_back(e.path());
    return out;
  }

  FakeBridge server;
  int n_ = 0;
};

TEST_F(HttpAgent, StreamedTurnShowsEventsStoresReplyAndFetchesOnlyServerFiles) {
  add_http_agent("h");
  // The saved session is sent as "session":"conv-0", and the part after the slash is sent as
  // "subagent":"sub".
  turns::save_session_id("h/sub", "conv-0");
  // The agent URL ends in /send, but streamed turns go to /stream. The pieces mix a ":" comment
  // line, CRLF line ends, events not split by blank lines and a data line that is not JSON. The
  // trace below still shows each event exactly once.
  server.route("POST", "/stream",
               stream_reply({": hello\n", "event: phase\ndata: {\"phase\":\"tool\",\"tool\":\"Read\"}\n",
                             "event: delta\r\ndata: {\"text\":\"При\"}\r\n",
                             "event: delta\ndata: {\"text\":\"вет\"}\ndata: not json\n",
                             sse({{"saved", R"({"userMsgId":"u|T1"})"}}),
                             sse({{"done", json{{"reply", "ignored"},
                                                {"session", "conv-1"},
                                                {"msgTs", "T2"},
                                                {"attachments",
                                                 json::array({{{"url", "/files/a.txt"}, {"name", "a.txt"}},
                                                              {{"url", "//evil.example/x"}, {"name", "b.txt"}},
                                                              {{"url", "\\x"}, {"name", "c.txt"}},
                                                              {{"url", "@evil.example/x"}, {"name", "d.txt"}}})}}
                                                   .dump()}})}));
  // Of the four reply files only "/files/a.txt" is a plain server path. The "//", backslash and
  // "@" forms are never requested, as the total request count below confirms.
  server.route("GET", "/files/a.txt", {.status = 200, .body = "file body", .content_type = "text/plain"});
  std::string req = start("h/sub", "Привет 'x' $(id)", "m1");
  json done = wait_done(req);
  // The final text comes from the deltas, not from the done event's "reply" field.
  EXPECT_EQ(done["fullText"], "Привет");
  EXPECT_EQ(done["isError"], false);
  // userMsgTs is the part of the saved event's userMsgId after "|".
  EXPECT_EQ(done["userMsgTs"], "T1");
  EXPECT_EQ(done["msgTs"], "T2");
  ASSERT_EQ(done["attachments"].size(), 1u);
  EXPECT_EQ(done["attachments"][0]["name"], "a.txt");
  EXPECT_EQ(done["attachments"][0]["mime"], "text/plain");
  // "thinking" and "writing" are reported before any server event arrives; the tool phase shows as
  // "tool/Read".
  EXPECT_EQ(trace(req), (std::vector<std::string>{"chat-status:thinking", "chat-status:writing",
                                                  "chat-status:tool/Read", "chat-delta:При", "chat-delta:вет",
                                                  "chat-saved", "chat-done"}));
  auto sent = server.requests("POST", "/stream");
  ASSERT_EQ(sent.size(), 1u);
  // Keys are sent in sorted order, and the shell-like user text goes through unchanged.
  const std::string expected_body =
      R"x({"clientMsgId":"m1","message":"Привет 'x' $(id)","session":"conv-0","subagent":"sub"})x";
  EXPECT_EQ(sent[0].body, expected_body);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[0].header("accept"), "text/event-stream");
  // With a bearer token set, no device token header is sent; compare the empty-token one-shot
  // test.
  EXPECT_EQ(sent[0].header("x-device-token"), "");
  EXPECT_EQ(server.count("GET", "/files/a.txt"), 1u);
  EXPECT_EQ(server.requests().size(), 2u) << "no request outside the agent server's own paths";
  // The session from the done event replaces the stored one.
  EXPECT_EQ(turns::load_session_id("h/sub"), "conv-1");
  // History holds the user message, stamped with T1, and the reply, stamped with T2.
  auto history = *turns::load_history("h/sub");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].serverTs, "T1");
  EXPECT_EQ(history[1].text, "Привет");
  EXPECT_EQ(history[1].serverTs, "T2");
  std::ifstream in(done["attachments"][0]["path"].get<std::string>());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "file body");
}

TEST_F(HttpAgent, StreamedTurnFailuresEndWithTheirFlags) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string text;
    bool dropped;
    bool interrupted;
  };
  std::string bad_utf8 = "event: delta\ndata: {\"text\":\"\xff\"}\n";
  std::vector<Case> cases;
  // An error event's "interrupted" flag becomes the done event's flag.
  cases.push_back({"interrupted", stream_reply({sse({{"error", R"({"error":"Остановлено","interrupted":true})"}})}),
                   "Остановлено", false, true});
  // A non-string error field falls back to the generic agent-error text.
  cases.push_back({"error without text", stream_reply({sse({{"error", R"({"error":5})"}})}), "Агент вернул ошибку",
                   false, false});
  cases.push_back({"no done", stream_reply({sse({{"delta", R"({"text":"a"})"}})}),
                   "Поток завершился без финального события (done)", true, false});
  // A 200 JSON answer without an event stream counts as a stream that ended without done.
  cases.push_back({"plain JSON", {.status = 200, .body = R"({"reply":"x"})"},
                   "Поток завершился без финального события (done)", true, false});
  cases.push_back({"not UTF-8", stream_reply({bad_utf8}), "Обрыв SSE-потока: stream did not contain valid UTF-8",
                   true, false});
  // Server-error bodies are trimmed; a 500 and a 404 are reported with different wording.
  cases.push_back({"server error", {.status = 500, .body = "  boom  "}, "HTTP 500 от агента: boom", false, false});
  cases.push_back({"not found", {.status = 404, .body = "nope"}, "Агент ответил ошибкой HTTP 404: nope", false, false});
  for (auto& c : cases) {
    server.clear_routes();
    server.route("POST", "/stream", c.reply);
    // start() bumps n_, so every case gets a new agent and history. A size of 1 below then means
    // only the user message was stored, never the error text.
    std::string id = "e" + std::to_string(n_);
    add_http_agent(id);
    json done = wait_done(start(id, "x"));
    EXPECT_EQ(done["fullText"], c.text) << c.name;
    EXPECT_EQ(done["isError"], true) << c.name;
    EXPECT_EQ(done["dropped"], c.dropped) << c.name;
    EXPECT_EQ(done["interrupted"], c.interrupted) << c.name;
    EXPECT_EQ(turns::load_history(id)->size(), 1u) << c.name;
  }
}

// The data line exceeds kMaxSseLineBytes by its prefix alone. hold_open keeps the connection open,
// so the break must come from the length limit and not from the server closing.
TEST_F(HttpAgent, OverlongEventLineBreaksTheStream) {
  add_http_agent("big");
  std::string line = "event: delta\ndata: {\"text\":\"" + std::string(turns::kMaxSseLineBytes, 'a') + "\"}\n";
  FakeReply reply = stream_reply({line});
  reply.hold_open = true;
  server.route("POST", "/stream", reply);
  json done = wait_done(start("big", "x"));
  EXPECT_EQ(done["dropped"], true);
  EXPECT_TRUE(done["fullText"].get<std::string>().starts_with("Обрыв SSE-потока: ")) << done["fullText"];
}

TEST_F(HttpAgent, ASilentStreamBreaksOffAfterTheReadTimeOut) {
  // Shortens the read timeout so the held-open stream breaks quickly; the default of 45 s is
  // restored once the turn ends.
  bridge::testing_set_stream_read_timeout(std::chrono::milliseconds(300));
  add_http_agent("quiet");
  FakeReply reply = stream_reply({sse({{"delta", R"({"text":"нача"})"}})});
  reply.hold_open = true;
  server.route("POST", "/stream", reply);
  std::string req = start("quiet", "x");
  json done = wait_done(req);
  bridge::testing_set_stream_read_timeout(std::chrono::seconds(45));
  EXPECT_EQ(done["dropped"], true);
  EXPECT_EQ(done["isError"], true);
  EXPECT_TRUE(done["fullText"].get<std::string>().starts_with("Обрыв SSE-потока: ")) << done["fullText"];
  // A delta received before the silence is still reported, right after the two opening statuses.
  EXPECT_EQ(trace(req).at(2), "chat-delta:нача");
}

TEST_F(HttpAgent, UnreachableServerAndMissingUrlAreErrors) {
  int port = server.port();
  server.stop();
  // The port was just freed, so the connection is refused; the error text only has to be
  // non-empty.
  add_agent({{"id", "gone"}, {"connector", {{"kind", "http"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/send"}}}});
  add_agent({{"id", "nourl"}, {"connector", {{"kind", "http"}}}});
  json done = wait_done(start("gone", "x"));
  EXPECT_EQ(done["isError"], true);
  EXPECT_FALSE(done["fullText"].get<std::string>().empty());
  EXPECT_EQ(wait_done(start("nourl", "x"))["fullText"], "Для http-коннектора нужен url");
}

TEST_F(HttpAgent, OneShotSendsBodyHeadersAndStoresSession) {
  // An empty token sends no authorization header; the device token header is sent instead.
  add_http_agent("o", "");
  server.route("POST", "/send", {.status = 200, .body = R"({"reply":"Ответ","session":"c7","msgId":"x|T9"})"});
  // A topic with no stored session sends "session":null and "topicId". The returned session is
  // then stored under "o@тема".
  auto r = turns::send_message("o", "вопрос", std::nullopt, std::string("тема"), std::string("m5"));
  ASSERT_TRUE(r) << r.error();
  json reply = json::parse(*r);
  EXPECT_EQ(reply["text"], "Ответ");
  // rawTs is the part of msgId after "|".
  EXPECT_EQ(reply["rawTs"], "T9");
  auto sent = server.requests("POST", "/send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"clientMsgId":"m5","message":"вопрос","session":null,"topicId":"тема"})");
  EXPECT_EQ(sent[0].header("authorization"), "") << "an empty token sends no header";
  EXPECT_FALSE(sent[0].header("x-device-token").empty());
  EXPECT_EQ(turns::load_session_id("o@тема"), "c7");
}

TEST_F(HttpAgent, OneShotAnswerErrors) {
  struct Case {
    FakeReply reply;
    std::string prefix;
  } cases[] = {
      {{.status = 200, .body = "<html>"}, "Агент вернул не-JSON ответ: "},
      {{.status = 200, .body = R"({"reply":5})"}, "В ответе нет поля 'reply'"},
      {{.status = 403, .body = "denied"}, "Агент ответил ошибкой HTTP 403: denied"},
  };
  add_http_agent("oe");
  for (const auto& c : cases) {
    server.clear_routes();
    server.clear_requests();
    server.route("POST", "/send", c.reply);
    // The connector is passed directly, so no agent lookup happens. Each answer error must come
    // after exactly one request.
    auto r = turns::run_message(turns::OneShotRequest{"oe", {.kind = "http", .url = server.base_url() + "/send"},
                                                      "", "x", {}, std::nullopt, std::string("m"), std::nullopt,
                                                      false});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    EXPECT_EQ(server.count("POST", "/send"), 1u) << c.prefix;
  }
}

TEST_F(HttpAgent, OneShotRepeatsOnlyWhenTheAgentCannotRunTwice) {
  struct Case {
    int status;
    bool with_mid;
    std::size_t attempts;
  } cases[] = {{500, false, 1}, {500, true, 3}, {502, false, 3}, {503, false, 3},
               {529, false, 3}, {400, true, 1}, {504, false, 1}};
  for (const auto& c : cases) {
    server.clear_routes();
    server.clear_requests();
    server.route("POST", "/send", {.status = c.status, .body = "bad"});
    auto r = turns::run_message(turns::OneShotRequest{
        "r", {.kind = "http", .url = server.base_url() + "/send"}, "", "x", {}, std::nullopt,
        c.with_mid ? std::optional<std::string>("m") : std::nullopt, std::nullopt, false});
    ASSERT_FALSE(r);
    // The returned error must not keep the "TRANSIENT:" prefix.
    EXPECT_FALSE(r.error().starts_with("TRANSIENT:")) << r.error();
    EXPECT_EQ(server.count("POST", "/send"), c.attempts) << c.status << " mid " << c.with_mid;
  }
}

TEST_F(HttpAgent, ATimedOutMessageIsRepeatedOnlyUnderItsClientMsgId) {
  // A 1 s timeout against a 1.5 s server delay makes every attempt time out. The send is repeated,
  // up to 3 attempts, only when a mid is present.
  write_file(home.data_dir() / "config.json", R"({"claudeTimeoutSec": 1})");
  server.route("POST", "/send", {.status = 200, .body = R"({"reply":"поздно"})", .delay = std::chrono::milliseconds(1500)});
  for (bool with_mid : {false, true}) {
    server.clear_requests();
    auto r = turns::run_message(turns::OneShotRequest{
        "t", {.kind = "http", .url = server.base_url() + "/send"}, "", "x", {}, std::nullopt,
        with_mid ? std::optional<std::string>("m") : std::nullopt, std::nullopt, false});
    EXPECT_FALSE(r);
    EXPECT_EQ(server.count("POST", "/send"), with_mid ? 3u : 1u) << with_mid;
  }
}

TEST_F(HttpAgent, AttachmentsAreUploadedWithTheMessageOnTheLastFile) {
  add_http_agent("u");
  // One POST to /upload is made per file, with base64 content. The message text goes only with the
  // last file, and the session from the first upload's reply ("c1") is passed to the next. Here 00
  // 01 02 encodes as "AAEC" and "hello" as "aGVsbG8=".
  fs::path a = store_file("a.bin", std::string("\x00\x01\x02", 3)), b = store_file("b.txt", "hello");
  server.route("POST", "/upload", {.status = 200, .body = R"({"reply":"got","session":"c1"})"});
  std::vector<turns::Attachment> files{{"document", a.string(), "a.bin", "application/octet-stream", {}},
                                       {"document", b.string(), "b.txt", "text/plain", {}}};
  auto r = turns::run_message(turns::OneShotRequest{"u", {.kind = "http", .url = server.base_url() + "/send", .token = "t"},
                                                    "", "смотри", files, std::nullopt, std::nullopt, std::nullopt,
                                                    false});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->reply, "got");
  auto sent = server.requests("POST", "/upload");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"contentBase64":"AAEC","filename":"a.bin","message":"","session":null})");
  EXPECT_EQ(sent[1].body, R"({"contentBase64":"aGVsbG8=","filename":"b.txt","message":"смотри","session":"c1"})");

  // Too large for an upload: refused before the file is read or sent.
  server.clear_requests();
  fs::path huge = store_file("huge.bin", "");
  // One byte over kMaxUploadBytes. The file is sparse, so the limit must be checked from the size
  // before reading.
  fs::resize_file(huge, turns::kMaxUploadBytes + 1);
  r = turns::run_message(turns::OneShotRequest{"u", {.kind = "http", .url = server.base_url() + "/send"}, "", "x",
                                               {{"document", huge.string(), "huge.bin", "", {}}}, std::nullopt,
                                               std::nullopt, std::nullopt, false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Не удалось прочитать файл huge.bin: ")) << r.error();
  EXPECT_EQ(server.requests().size(), 0u);

  // The missing file is placed first. Since no request is made at all, every file is read before
  // the first upload.
  files.insert(files.begin(), {"document", (home.data_dir() / "files" / "missing").string(), "missing", "", {}});
  r = turns::run_message(turns::OneShotRequest{"u", {.kind = "http", .url = server.base_url() + "/send"}, "", "x",
                                               files, std::nullopt, std::nullopt, std::nullopt, false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Не удалось прочитать файл missing: ")) << r.error();
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(HttpAgent, FilesPlacedOnThisComputerAreAnnouncedAndUploadedOnlyWhenSurelyNotDelivered) {
  fs::path uploads = home.path() / "agent-uploads";
  // The first function accepts every placement; the second writes the bytes into the folder and
  // returns the resulting path.
  turns::set_direct_placement(
      {[](const turns::DirectLocal&) { return true; },
       [](const std::string& folder, const std::string& name, std::string_view bytes) -> Result<std::string> {
         fs::create_directories(folder);
         write_file(fs::path(folder) / name, std::string(bytes));
         return folder + "/" + name;
       }});
  // A 1 s timeout against the 2.5 s delay in the "time-out" case.
  write_file(home.data_dir() / "config.json", R"({"claudeTimeoutSec": 1})");
  fs::path file = store_file("f.txt", "data");
  turns::Connector c{.kind = "http", .url = server.base_url() + "/send", .directLocal = turns::DirectLocal{uploads.string(), {}}};
  auto send = [&] {
    return turns::run_message(turns::OneShotRequest{"n", c, "", "вот", {{"document", file.string(), "f.txt", "text/plain", {}}},
                                                    std::nullopt, std::nullopt, std::nullopt, false});
  };
  struct Case {
    const char* name;
    FakeReply notify;
    bool ok;
    std::size_t uploads;
  };
  std::vector<Case> cases;
  // Only a refusal (404) or a gateway error (502) falls back to an upload. An unreadable 200 or a
  // timeout may mean the announcement arrived, so the send fails without an upload.
  cases.push_back({"announced", {.status = 200, .body = R"({"reply":"принял"})"}, true, 0});
  cases.push_back({"refused", {.status = 404, .body = "no"}, true, 1});
  cases.push_back({"gateway", {.status = 502, .body = ""}, true, 1});
  cases.push_back({"unreadable success", {.status = 200, .body = "<html>"}, false, 0});
  cases.push_back({"time-out", {.status = 200, .body = "{}", .delay = std::chrono::milliseconds(2500)}, false, 0});
  for (auto& cs : cases) {
    server.clear_routes();
    server.clear_requests();
    server.route("POST", "/notify-file", cs.notify);
    server.route("POST", "/upload", {.status = 200, .body = R"({"reply":"загружено"})"});
    auto r = send();
    EXPECT_EQ(r.has_value(), cs.ok) << cs.name << (r ? "" : r.error());
    EXPECT_EQ(server.count("POST", "/upload"), cs.uploads) << cs.name;
    auto notes = server.requests("POST", "/notify-file");
    ASSERT_EQ(notes.size(), 1u) << cs.name;
    // The announcement carries only the file name, the message and the session, never the file's
    // bytes.
    EXPECT_EQ(notes[0].body, R"({"filename":"f.txt","message":"вот","session":null})");
  }
  // The direct writer put the file into the agent's folder.
  EXPECT_TRUE(fs::exists(uploads / "f.txt"));
  // Clears the placement so later tests upload as usual.
  turns::set_direct_placement({});
}

TEST_F(HttpAgent, ReplyFilesThatFailLeaveNothingBehind) {
  FakeReply cut{.status = 200, .body = "partial", .content_type = "application/octet-stream"};
  // The body is sent 100 bytes short of what the reply declares, so the download ends early.
  cut.truncate_missing = 100;
  server.route("GET", "/f/cut.bin", cut);
  server.route("GET", "/f/missing.bin", {.status = 404, .body = "no"});
  server.route("GET", "/f/ok.png", {.status = 200, .body = "png", .content_type = "image/png"});
  json answer = {{"attachments", json::array({
                                     {{"url", "/f/cut.bin"}, {"name", "cut.bin"}},
                                     {{"url", "/f/missing.bin"}, {"name", "missing.bin"}},
                                     {{"url", "/f/big.bin"}, {"name", "big.bin"}, {"sizeBytes", 52428801}},
                                     {{"url", "/f/ok.png"}, {"name", "dir/ok.png"}, {"mime", "Image/PNG"}},
                                     {{"url", "/f/x"}, {"name", ""}},
                                 })}};
  // Of the five files only ok.png survives. The truncated file and the 404 are dropped, big.bin
  // (sizeBytes 52428801) is skipped without a request, and an empty name is dropped. The mime is
  // lowercased and gives kind "image"; the name keeps its "dir/" part.
  auto files = turns::http_fetch_reply_files(server.base_url() + "/a/b/send", std::string(""), answer);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "dir/ok.png");
  EXPECT_EQ(files[0].mime, "image/png");
  EXPECT_EQ(files[0].kind, "image");
  EXPECT_EQ(stored_files(), std::vector<fs::path>{fs::path(files[0].path)}) << "no partial or empty files left";
  EXPECT_EQ(server.count("GET", "/f/big.bin"), 0u);
  // An empty token sends no authorization header on any download.
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "") << r.path;
  // A base address with no scheme yields no files at all.
  EXPECT_TRUE(turns::http_fetch_reply_files("no-scheme", std::nullopt, answer).empty());
}

TEST(HttpConnectorText, AddressesAndIds) {
  // The last path segment, or trailing slashes, is replaced by "stream"; the base address drops
  // the last segment.
  EXPECT_EQ(turns::http_stream_address("http://h/a/send"), "http://h/a/stream");
  EXPECT_EQ(turns::http_stream_address("http://h/a//"), "http://h/a/stream");
  EXPECT_EQ(turns::http_base_address("http://h/a/send"), "http://h/a");
  // Returns the rest only when both sides of the first slash are non-empty, matching
  // base_agent_id.
  EXPECT_EQ(turns::after_first_slash("a/b/c"), "b/c");
  EXPECT_FALSE(turns::after_first_slash("/a"));
  EXPECT_FALSE(turns::after_first_slash("a/"));
  json answer = {{"userMsgTs", ""}, {"userMsgId", "a|"}, {"msgId", "b|c|d"}, {"vstavleno", true}};
  // Each id keeps what follows its first "|": "a|" gives "", and "b|c|d" gives "c|d".
  auto ids = turns::read_message_ids(answer);
  EXPECT_EQ(ids.userMsgTs, "");
  EXPECT_EQ(ids.msgTs, "c|d");
  EXPECT_TRUE(ids.inserted);
  // A plain server path starts with exactly one slash and holds no backslash or newline; percent
  // escapes are allowed.
  for (const char* bad : {"//host/x", "x", "/a\\b", "/a\nb", ""}) EXPECT_FALSE(turns::is_plain_server_path(bad)) << bad;
  EXPECT_TRUE(turns::is_plain_server_path("/files/a%20b.txt"));
}

}  // namespace
}  // namespace novra::test

// After a 401 the bridge session is refreshed once and the request repeated
// with the new token, which also fetches the reply files.
namespace novra::test {
namespace {

class HttpAgentSession : public BridgeEnvTest {};

TEST_F(HttpAgentSession, A401RefreshesOnceAndRepeatsWithTheNewToken) {
  // The stored bridge session holds token t0, and the refresh endpoint hands out t1.
  write_session(session_on(bridge.base_url(), "t0"));
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"t1"})"});
  // Each handler answers 401 unless the request carries "Bearer t1", so success proves the request
  // was repeated after the refresh.
  auto by_token = [](const std::string& body) {
    return [body](const RecordedRequest& r) {
      if (r.header("authorization") != "Bearer t1") return FakeReply{.status = 401, .body = "{}"};
      return FakeReply{.status = 200, .body = body};
    };
  };
  bridge.handle("POST", "/a/send",
                by_token(R"({"reply":"ok","attachments":[{"url":"/f/x.txt","name":"x.txt"}]})"));
  bridge.handle("GET", "/f/x.txt", [](const RecordedRequest& r) {
    return r.header("authorization") == "Bearer t1" ? FakeReply{.status = 200, .body = "x"}
                                                    : FakeReply{.status = 401, .body = ""};
  });
  turns::Connector c{.kind = "http", .url = bridge.base_url() + "/a/send", .token = "t0"};
  auto r = turns::run_message(turns::OneShotRequest{"a", c, "", "x", {}, std::nullopt, std::nullopt, std::nullopt, false});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->attachments.size(), 1u);
  // Two sends and one refresh: the 401, the refresh, then the repeat with t1, which also fetched
  // the reply file.
  EXPECT_EQ(bridge.count("POST", "/a/send"), 2u);
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 1u);

  FakeReply done = stream_reply({sse({{"done", R"({"reply":"s"})"}})});
  bridge.handle("POST", "/a/stream", [done](const RecordedRequest& req) {
    if (req.header("authorization") != "Bearer t1") return FakeReply{.status = 401, .body = "{}"};
    return done;
  });
  // All six callbacks do nothing; only the returned reply and the request count are checked.
  turns::HttpStreamCallbacks cb{[](const std::string&) {}, [](const std::string&) {},
                                [](const std::string&, const std::optional<std::string>&) {}, [] {},
                                [](const std::string&) {}, [] {}};
  auto s = turns::http_stream_turn("a", c, "x", std::nullopt, std::nullopt, cb);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->reply, "s");
  EXPECT_EQ(bridge.count("POST", "/a/stream"), 2u);

  // A second 401 is an answer like any other: no third attempt.
  bridge.route("POST", "/a/send", {.status = 401, .body = "nope"});
  // The connector already holds t1 and the refresh returns t2, yet the answer is still 401. The
  // error carries the server body after one repeat.
  turns::Connector stale{.kind = "http", .url = bridge.base_url() + "/a/send", .token = "t1"};
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"t2"})"});
  r = turns::run_message(turns::OneShotRequest{"a", stale, "", "x", {}, std::nullopt, std::nullopt, std::nullopt, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Агент ответил ошибкой HTTP 401: nope");
}

}  // namespace
}  // namespace novra::test
