// Sending several stored files as one message: one turn or one upload with a
// "files" array, and the refusals (marked "[files-batch-refused]") after
// which the window sends the files one by one, leaving no user message.
#include "files/send_file.hpp"
#include "send_fixture.hpp"
#include "turns/history.hpp"
#include "turns/session_ids.hpp"

namespace novra::test {
namespace {

// The refusal prefix that every batch refusal carries verbatim. The cases below compare whole
// error texts as this prefix plus a reason, so the bracketed marker and the trailing colon and
// space are both part of the expected text.
constexpr const char* kMarked = "[files-batch-refused] Пачка файлов не отправлена одним сообщением: ";

// Adds two shortcuts to FileSendTest: a batch send built from positional fields, and the saved
// history of a conversation key.
class SendFiles : public FileSendTest {
 protected:
  // The request fields go in the order agent, attachments, text, topic, then an empty optional.
  // Topic defaults to none, so the history key is then the bare agent id.
  Result<std::string> send(const std::string& agent, std::vector<turns::Attachment> list, const std::string& text,
                           std::optional<std::string> topic = {}) {
    return files::send_files_to_agent({agent, std::move(list), text, topic, std::nullopt});
  }
  // A failed load_history gives an empty vector, so "nothing recorded" can be checked with empty()
  // whether the history is missing or empty.
  std::vector<turns::Message> history(const std::string& key) {
    auto h = turns::load_history(key);
    return h ? *h : std::vector<turns::Message>{};
  }
};

// files_upload_size_ok takes the file sizes and the text length. Two files of 104'857'600 bytes
// each pass, but one byte more on either fails, so the raw limit is inclusive. An empty list with
// no text passes.
TEST(BatchSize, RawAndBodyLimitsAreInclusive) {
  const std::uint64_t half = 104'857'600;
  EXPECT_TRUE(files::files_upload_size_ok({half, half}, 10));
  EXPECT_FALSE(files::files_upload_size_ok({half, half + 1}, 10));
  EXPECT_TRUE(files::files_upload_size_ok({}, 0));
  // The body limit binds on its own for a long text.
  EXPECT_TRUE(files::files_upload_size_ok({3}, (314'572'800 - 65'536 - 4) / 2));
  // The 3-byte file is unchanged and one more character of text tips the body over its limit, so
  // here only the body limit decides.
  EXPECT_FALSE(files::files_upload_size_ok({3}, (314'572'800 - 65'536 - 4) / 2 + 1));
}

// Ten files reach a local agent in one run. The fake claude, scripted with one result line, is
// called once, and its prompt names every stored path.
TEST_F(SendFiles, ALocalAgentGetsAllFilesInOneTurnAndOneUserMessage) {
  json line = {{"type", "result"}, {"is_error", false}, {"session_id", "S"}, {"result", "Оба видел"}};
  auto cfg = add_local_agent("l", {{"steps", json::array({{{"line", line.dump()}}})}, {"exit_code", 0}});
  std::vector<turns::Attachment> list;
  for (int i = 0; i < 10; ++i) list.push_back(stored("f" + std::to_string(i) + ".txt", "x"));
  auto r = send("l", list, "смотри");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::parse(*r)["text"], "Оба видел");
  ASSERT_EQ(calls(cfg).size(), 1u);
  // The prompt is the last argv entry of the only recorded call, and each attachment path must
  // appear somewhere in it.
  std::string prompt = calls(cfg)[0]["argv"].back();
  for (const auto& a : list) EXPECT_NE(prompt.find(a.path), std::string::npos);
  auto h = history("l");
  // Two messages are recorded, the user's and the reply, and the user's keeps all ten attachments
  // in the order sent.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].attachments, list);
}

// With topic "t" the session id is kept under "h@t", and the upload sends it as "session" next to
// "topicId". The expected body is compared as a json dump, so its key order is the one that dump
// gives.
TEST_F(SendFiles, AnAgentServerGetsOneUploadWithAFilesArray) {
  add_http_agent("h");
  turns::save_session_id("h@t", "S0");
  server.route("POST", "/api/agents/h/upload", {.body = R"({"reply":"Получил оба","msgTs":"M"})"});
  // b is stored as b.txt but shown as второй.txt, and the upload's filename field carries the
  // shown name, not the stored one.
  auto a = stored("a.txt", "first"), b = stored("b.txt", "second!", "второй.txt");
  auto r = send("h", {a, b}, "два", std::string("t"));
  ASSERT_TRUE(r) << r.error();
  auto posts = server.requests("POST", "/api/agents/h/upload");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, json({{"files", json::array({{{"contentBase64", base64_of("first")}, {"filename", "a.txt"}},
                                                        {{"contentBase64", base64_of("second!")},
                                                         {"filename", "второй.txt"}}})},
                                 {"message", "два"},
                                 {"session", "S0"},
                                 {"topicId", "t"}})
                               .dump());
  // The reply's serverTs is the msgTs the agent server returned.
  EXPECT_EQ(json::parse(*r)["serverTs"], "M");
  auto h = history("h@t");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].attachments, (std::vector<turns::Attachment>{a, b}));
}

// Each refusal comes before any request or history write. The cases are hired ids beginning zura~,
// a mock agent with such an id, an http agent whose URL the neighbours hook marks as a ZURA
// service, more than ten files, two files too big together, and two that fit but exceed what an
// older bridge takes.
TEST_F(SendFiles, RefusalsBeforeAnythingIsRecorded) {
  bridge::update_neighbours([](bridge::Neighbours& n) {
    n.zura_is_service_url = [](std::string_view url) { return url.starts_with("https://zura.example"); };
  });
  add_http_agent("h");
  add_http_agent("viaz", {}, "https://zura.example/agents/1/send");
  add_agent({{"id", "zura~solo"}, {"connector", {{"kind", "mock"}}}});
  add_agent({{"id", "m"}, {"connector", {{"kind", "mock"}}}});
  // A 404 to the limits question marks an older bridge, which is what refuses the {half, half}
  // case with the older-bridge reason.
  server.route("GET", "/api/upload-limits", {.status = 404, .body = "{}"});
  auto small = stored("a.txt", "x");
  // Eleven copies of one attachment: the count check goes by list length, duplicates included.
  std::vector<turns::Attachment> eleven(11, small);
  auto half = stored_sparse("half.pdf", 104'857'600);
  auto half_plus = stored_sparse("half1.pdf", 104'857'601);
  struct Case {
    std::string agent;
    std::vector<turns::Attachment> list;
    std::string reason;
  } cases[] = {
      {"zura~t~1", {small, small}, "ядро ZURA принимает файлы по одному"},
      {"zura~solo", {small, small}, "ядро ZURA принимает файлы по одному"},
      {"viaz", {small, small}, "ядро ZURA принимает файлы по одному"},
      {"m", eleven, "больше 10 файлов"},
      {"h", {half, half_plus}, "файлы вместе не влезают в один запрос к мосту"},
      {"h", {half, half}, "мост старой версии принимает за раз до 210 МБ"},
  };
  // Every case must fail with exactly the marked reason and leave no history under that agent id.
  for (const auto& c : cases) {
    auto r = send(c.agent, c.list, "m");
    ASSERT_FALSE(r) << c.agent;
    EXPECT_EQ(r.error(), kMarked + c.reason) << c.agent;
    EXPECT_TRUE(history(c.agent).empty()) << c.agent;
  }
  // Across both "h" cases the limits question is asked once, and no upload is ever posted.
  EXPECT_EQ(server.count("GET", "/api/upload-limits"), 1u);
  EXPECT_EQ(server.count("POST", "/api/agents/h/upload"), 0u);

  // A hired agent's id is refused without reading the agent list at all.
  write_file(home.data_dir() / "agents.json", "{broken");
  auto r = send("zura~t~1", {small, small}, "m");
  EXPECT_EQ(r.error(), std::string(kMarked) + "ядро ZURA принимает файлы по одному");
}

// A 400 from the upload route about an invalid file name or type is read as an older bridge. The
// error is the marked one-by-one reason, the batch's user message is removed again, and the log
// says the files will go singly.
TEST_F(SendFiles, AnOlderBridgeGetsTheFilesOneByOneAndTheBatchMessageIsTakenBack) {
  add_http_agent("h");
  server.route("POST", "/api/agents/h/upload",
               {.status = 400, .body = R"({"error":"Недопустимое имя или тип файла "})"});
  auto a = stored("a.txt", "1"), b = stored("b.txt", "2");
  auto r = send("h", {a, b}, "пачка");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(kMarked) + "мост старой версии принимает файлы по одному");
  EXPECT_TRUE(history("h").empty());
  EXPECT_NE(log_text().find("[files] мост h не знает пачки files — файлы уйдут по одному"), std::string::npos);

  // Any other failure is the message's failure: no marker, the message stays.
  server.route("POST", "/api/agents/h/upload", {.status = 500, .body = "упал"});
  r = send("h", {a, b}, "пачка");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Мост вернул ошибку (HTTP 500): упал");
  EXPECT_EQ(history("h").size(), 1u);
}

// Errors found before sending carry no marker. They are an empty list, an unknown agent, an agent
// url of unsupported form, and a file outside the store; none writes history or reaches the
// server.
TEST_F(SendFiles, OtherErrorsCarryNoMarker) {
  add_http_agent("h");
  // This url lacks the /api/agents/<id>/send shape that add_http_agent gives by default, which
  // yields the unsupported-format error.
  add_http_agent("bad", {}, server.base_url() + "/x");
  write_file(home.path() / "outside.txt", "x");
  // outside.txt sits in the home, not in the store's files directory, so the whole list is refused
  // even though its first file is allowed.
  turns::Attachment outside{"document", (home.path() / "outside.txt").string(), "outside.txt", "", {}};
  auto inside = stored("a.txt", "x");
  struct Case {
    std::string agent;
    std::vector<turns::Attachment> list;
    std::string error;
  } cases[] = {
      {"h", {}, "Не приложено ни одного файла"},
      {"nobody", {inside}, "Агент 'nobody' не найден"},
      {"bad", {inside, inside}, "Неподдерживаемый формат url агента"},
      {"h", {inside, outside}, "Доступ к файлу запрещён"},
  };
  for (const auto& c : cases) {
    auto r = send(c.agent, c.list, "m");
    ASSERT_FALSE(r) << c.agent;
    EXPECT_EQ(r.error(), c.error) << c.agent;
    EXPECT_TRUE(history(c.agent).empty()) << c.agent;
  }
  // Not a single request reaches the server, not even the limits question.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace novra::test
