// Sending one stored file with the user's text: the roads by connector kind,
// the history before and after, the 200 MiB limit, direct placement on this
// computer and its fallbacks, and the refusals.
#include <mutex>
#include <thread>

#include "bridge/account_generation.hpp"
#include "files/direct_placement.hpp"
#include "files/send_common.hpp"
#include "files/send_file.hpp"
#include "send_fixture.hpp"
#include "turns/history.hpp"
#include "turns/one_shot.hpp"
#include "turns/session_ids.hpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;

json claude_answer(const std::string& result, const std::string& session) {
  json line = {{"type", "result"}, {"is_error", false}, {"session_id", session}, {"result", result}};
  return {{"steps", json::array({{{"line", line.dump()}}})}, {"exit_code", 0}};
}

class SendFile : public FileSendTest {
 protected:
  Result<std::string> send(const std::string& agent, const turns::Attachment& a, const std::string& text,
                           std::optional<std::string> topic = {}, std::optional<std::string> mid = {}) {
    return files::send_file_to_agent(agent, a, text, topic, mid);
  }
  std::vector<turns::Message> history(const std::string& key) { return *turns::load_history(key); }
};

TEST_F(SendFile, ALocalAgentGetsTheFileInItsPromptAndTheReplyIsStored) {
  auto cfg = add_local_agent("l", claude_answer("Прочитал", "S1"));
  auto a = stored("a.txt", "hello");
  auto r = send("l", a, "посмотри", std::nullopt, std::string("m1#0"));
  ASSERT_TRUE(r) << r.error();
  std::string ts = json::parse(*r)["ts"];
  EXPECT_EQ(*r, R"({"role":"agent","text":"Прочитал","ts":")" + ts +
                    R"(","attachments":[],"userRawTs":"","rawTs":""})");
  std::string prompt = calls(cfg).at(0)["argv"].back();
  EXPECT_NE(prompt.find("[Вложения от пользователя — файлы доступны по указанным путям:]"), std::string::npos);
  EXPECT_NE(prompt.find(a.path), std::string::npos) << prompt;
  auto h = history("l");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], (turns::Message{"user", "посмотри", h[0].ts, {a}, {}, {}, {}}));
  EXPECT_EQ(h[1], (turns::Message{"agent", "Прочитал", h[1].ts, {}, {}, {}, {}}));

  // The same clientMsgId is not run twice: the kept answer comes back.
  r = send("l", a, "посмотри", std::nullopt, std::string("m1#0"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(calls(cfg).size(), 1u);
}

TEST_F(SendFile, TheDemoAgentNamesTheFile) {
  add_agent({{"id", "demo"}, {"connector", {{"kind", "mock"}}}});
  auto r = send("demo", stored("a.txt", "x", "отчёт.txt"), "вот");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::parse(*r)["text"],
            "Демо-ответ: получил \"вот\". (Подключите реального агента через кнопку «Подключить агента».) "
            "Вложения: отчёт.txt.");
}

TEST_F(SendFile, AnAgentServerGetsOneUploadAndItsAnswerBecomesTheReply) {
  add_http_agent("h");
  auto a = stored("a.txt", "hello!!");
  turns::save_session_id("h@t1", "S0");
  server.route("POST", "/api/agents/h/upload",
               {.body = R"({"reply":"Файл получен","session":"S2","userMsgTs":"U1","msgTs":"  M1 "})"});
  auto r = send("h", a, "глянь", std::string("t1"));
  ASSERT_TRUE(r) << r.error();
  auto posts = server.requests("POST", "/api/agents/h/upload");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, json({{"contentBase64", base64_of("hello!!")},
                                 {"filename", "a.txt"},
                                 {"message", "глянь"},
                                 {"session", "S0"},
                                 {"topicId", "t1"}})
                               .dump());
  EXPECT_EQ(posts[0].header("authorization"), "Bearer tok-1");
  json reply = json::parse(*r);
  EXPECT_EQ(reply["text"], "Файл получен");
  EXPECT_EQ(reply["serverTs"], "M1");
  EXPECT_EQ(reply["userRawTs"], "U1");
  EXPECT_EQ(reply["rawTs"], "  M1 ");
  EXPECT_EQ(turns::load_session_id("h@t1"), "S2");
  auto h = history("h@t1");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], (turns::Message{"user", "глянь", h[0].ts, {a}, {}, std::string("U1"), {}}));
  EXPECT_EQ(h[1], (turns::Message{"agent", "Файл получен", h[1].ts, {}, {}, std::string("M1"), {}}));
  EXPECT_TRUE(history("h").empty());
}

TEST_F(SendFile, ThinAnswersGiveEmptyRepliesAndKeepTheSession) {
  add_http_agent("h");
  turns::save_session_id("h", "S0");
  auto a = stored("a.txt", "x");
  struct Case {
    std::string answer;
    std::string text, user_raw, raw;
  } cases[] = {
      {R"({"session":""})", "", "", ""},
      {R"({"reply":42,"userMsgId":"u|T5","msgId":"m|T6"})", "", "T5", "T6"},
      {R"([])", "", "", ""},
  };
  for (const auto& c : cases) {
    server.route("POST", "/api/agents/h/upload", {.body = c.answer});
    auto r = send("h", a, "", std::string());
    ASSERT_TRUE(r) << c.answer << r.error();
    json reply = json::parse(*r);
    EXPECT_EQ(reply["text"], c.text) << c.answer;
    EXPECT_EQ(reply["userRawTs"], c.user_raw) << c.answer;
    EXPECT_EQ(reply["rawTs"], c.raw) << c.answer;
    EXPECT_EQ(reply.contains("serverTs"), !c.raw.empty()) << c.answer;
    EXPECT_EQ(turns::load_session_id("h"), "S0") << c.answer;
  }
  EXPECT_EQ(server.requests().back().body,
            json({{"contentBase64", "eA=="}, {"filename", "a.txt"}, {"message", ""}, {"session", "S0"}}).dump());
}

TEST_F(SendFile, ARepeatWhileTheFirstIsUnderwayDeliversAgainButRecordsTheUserOnce) {
  add_http_agent("h");
  server.route("POST", "/api/agents/h/upload", {.body = R"({"reply":"ok"})", .delay = 300ms});
  auto a = stored("a.txt", "x");
  std::optional<Result<std::string>> first;
  std::thread t([&] { first = send("h", a, "снова"); });
  ASSERT_TRUE(server.wait_for("POST", "/api/agents/h/upload", 1));
  auto second = send("h", a, "снова");
  t.join();
  ASSERT_TRUE(*first) << first->error();
  ASSERT_TRUE(second) << second.error();
  auto h = history("h");
  if (h.front().ts != h.back().ts) GTEST_SKIP() << "the minute changed while the test ran";
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].role, "user");
  EXPECT_EQ(h[1].role, "agent");
  EXPECT_EQ(h[2].role, "agent");
  EXPECT_EQ(server.count("POST", "/api/agents/h/upload"), 2u);
}

TEST_F(SendFile, TwoHundredMebibytesPassTheSizeCheckAndOneByteMoreIsRefusedUnread) {
  add_http_agent("h");
  server.route("GET", "/api/upload-limits", {.status = 404, .body = "{}"});
  auto exact = stored_sparse("exact.pdf", files::kAgentFileLimit);
  auto over = stored_sparse("over.pdf", files::kAgentFileLimit + 1);

  auto r = send("h", over, "большой");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Файл слишком большой: агенту можно отправить файл до 200 МБ.");
  EXPECT_TRUE(server.requests().empty());

  // Exactly the limit goes on to the bridge's limit, which an older bridge refuses.
  r = send("h", exact, "большой");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Файл 200 МБ не отправлен: сервер этого агента пока принимает файлы примерно до 150 МБ. Обновите сервер "
            "или отправьте файл поменьше.");
  EXPECT_EQ(server.count("GET", "/api/upload-limits"), 1u);
  EXPECT_FALSE(fs::exists(*turns::history_file_path("h")));
}

TEST_F(SendFile, AnAccountChangeWhileAskingTheBridgeStopsTheSend) {
  add_http_agent("h");
  server.handle("GET", "/api/upload-limits", [](const RecordedRequest&) {
    std::unique_lock lock(bridge::account_generations_lock());
    bridge::advance_account_generation_locked();
    return FakeReply{.body = R"({"bodyMax":1000000000})"};
  });
  auto r = send("h", stored_sparse("big.pdf", 170ull << 20), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), bridge::kAccountChangedText);
  EXPECT_NE(log_text().find("[chat] поздняя запись прежнего аккаунта в кэш чатов отброшена"), std::string::npos);
  EXPECT_EQ(server.count("POST", "/api/agents/h/upload"), 0u);
  EXPECT_FALSE(fs::exists(*turns::history_file_path("h")));
}

TEST_F(SendFile, OnThisComputerTheFileIsPlacedAndAnnounced) {
  if (!host_name_usable()) GTEST_SKIP() << "this computer has no host name of its own";
  std::string uploads = (home.path() / "agent-up").string();
  add_http_agent("near", {{"directLocal", {{"uploadsDir", uploads}, {"hostHints", {"elsewhere", this_host_name()}}}}});
  turns::save_session_id("near@t", "S0");
  server.route("POST", "/api/agents/near/notify-file", {.body = R"({"reply":"вижу","session":"S1"})"});
  auto a = stored("a.txt", "near bytes", "мой файл.txt");
  auto r = send("near", a, "лови", std::string("t"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::parse(*r)["text"], "вижу");
  std::string placed = uploads + "/" + files::placement_name("мой файл.txt");
  EXPECT_EQ(read_file(placed), "near bytes");
  auto notes = server.requests("POST", "/api/agents/near/notify-file");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].body,
            json({{"filename", files::placement_name("мой файл.txt")}, {"message", "лови"}, {"session", "S0"}}).dump())
      << "the notice carries no topic";
  EXPECT_EQ(server.count("POST", "/api/agents/near/upload"), 0u);
  EXPECT_EQ(turns::load_session_id("near@t"), "S1");
  EXPECT_NE(log_text().find("[files] прямая локальная доставка near → " + placed), std::string::npos);
}

TEST_F(SendFile, PlacementIsSkippedForOtherComputersAndFallsBackWhenRefused) {
  if (!host_name_usable()) GTEST_SKIP() << "this computer has no host name of its own";
  struct Case {
    const char* name;
    std::vector<std::string> hints;
    std::string file_name;
    std::string logged;  // "" = no placement line
  } cases[] = {
      {"other computer", {"elsewhere.example"}, "a.txt", ""},
      {"no hints", {}, "a.txt", ""},
      {"refused name", {this_host_name()}, "archive.exe",
       "локальная укладка не удалась (p), фолбэк на /upload: Недопустимое имя или тип файла"},
  };
  for (const auto& c : cases) {
    agents_ = json::array();
    add_http_agent("p", {{"directLocal", {{"uploadsDir", "up"}, {"hostHints", c.hints}}}});
    server.clear_requests();
    server.route("POST", "/api/agents/p/upload", {.body = R"({"reply":"ok"})"});
    std::string log_before = log_text();
    auto r = send("p", stored(c.file_name, "x"), "m");
    ASSERT_TRUE(r) << c.name << r.error();
    EXPECT_EQ(server.count("POST", "/api/agents/p/upload"), 1u) << c.name;
    EXPECT_EQ(server.count("POST", "/api/agents/p/notify-file"), 0u) << c.name;
    std::string added = log_text().substr(log_before.size());
    if (c.logged.empty())
      EXPECT_EQ(added.find("локальная укладка"), std::string::npos) << c.name;
    else
      EXPECT_NE(added.find(c.logged), std::string::npos) << c.name << added;
  }
  EXPECT_FALSE(fs::exists(home.path() / "up"));
}

TEST_F(SendFile, AFailedNoticeIsNotRepeatedByUploadAndThePlacedFileStays) {
  if (!host_name_usable()) GTEST_SKIP() << "this computer has no host name of its own";
  std::string uploads = (home.path() / "up").string();
  add_http_agent("n", {{"directLocal", {{"uploadsDir", uploads}, {"hostHints", {this_host_name()}}}}});
  server.route("POST", "/api/agents/n/notify-file", {.status = 500, .body = R"({"error":"сломалось"})"});
  auto r = send("n", stored("a.txt", "x"), "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Мост вернул ошибку (HTTP 500): сломалось");
  EXPECT_EQ(server.count("POST", "/api/agents/n/upload"), 0u);
  EXPECT_TRUE(fs::exists(fs::path(uploads) / "a.txt"));
  EXPECT_NE(log_text().find("[files] notify-file не удался (n): Мост вернул ошибку (HTTP 500): сломалось"),
            std::string::npos);
  EXPECT_EQ(history("n").size(), 1u) << "the user's message stays";
}

TEST_F(SendFile, RefusalsAndWhatTheyLeaveBehind) {
  add_http_agent("slash", {}, server.base_url() + "/send/");
  add_http_agent("nourl", {}, "x");
  add_agent({{"id", "upper"}, {"connector", {{"kind", "HTTP"}, {"url", server.base_url() + "/send"}}}});
  add_agent({{"id", "odd"}, {"connector", {{"kind", "Local"}}}});
  add_agent({{"id", "api"}, {"connector", {{"kind", "mock"}}}, {"apiKeyFile", "/k"}});
  add_http_agent("h");
  write_file(home.path() / "outside.txt", "x");
  turns::Attachment outside{"document", (home.path() / "outside.txt").string(), "outside.txt", "text/plain", {}};
  auto inside = stored("a.txt", "x");
  turns::Attachment missing{"document", (home.data_dir() / "files" / "gone.txt").string(), "gone.txt", "", {}};
  struct Case {
    std::string agent;
    turns::Attachment file;
    std::string error;
    bool recorded;
  } cases[] = {
      {"nobody", inside, "Агент 'nobody' не найден", false},
      {"slash", inside, "Неподдерживаемый формат url агента", false},
      {"nourl", inside, "Неподдерживаемый формат url агента", false},
      {"h", outside, "Доступ к файлу запрещён", false},
      {"h", missing, "Не удалось прочитать файл: No such file or directory (os error 2)", false},
      {"upper", inside, "Неизвестный тип коннектора: HTTP", true},
      {"odd", inside, "Неизвестный тип коннектора: Local", true},
      {"api", inside, "У агента задан файл с ключом, но не задан адрес API — добавьте поле apiBaseUrl", true},
  };
  for (const auto& c : cases) {
    auto r = send(c.agent, c.file, "m");
    ASSERT_FALSE(r) << c.agent;
    EXPECT_EQ(r.error(), c.error) << c.agent;
    auto h = turns::load_history(c.agent);
    EXPECT_EQ(h && !h->empty(), c.recorded) << c.agent;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SendFile, AHiredZuraAgentsRouteIsClearedOnEveryPath) {
  std::atomic<int> set{0}, cleared{0};
  bridge::update_neighbours([&](bridge::Neighbours& n) {
    n.zura_is_hired_agent_id = [&](const std::string& id) {
      if (!id.starts_with("zura~")) return false;
      ++set;
      return true;
    };
    n.zura_route_clear = [&] { ++cleared; };
  });
  add_agent({{"id", "zura~t~1"}, {"connector", {{"kind", "mock"}}}});
  EXPECT_TRUE(send("zura~t~1", stored("a.txt", "x"), "m"));
  EXPECT_FALSE(send("zura~t~2", stored("a.txt", "x"), "m"));
  EXPECT_FALSE(send("plain", stored("a.txt", "x"), "m"));
  EXPECT_EQ(set.load(), 2);
  EXPECT_EQ(cleared.load(), 2);
}

}  // namespace
}  // namespace novra::test
