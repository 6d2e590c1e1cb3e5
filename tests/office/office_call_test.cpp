// office_call: which bridge gets the request and with which key, how its
// answers come back, and the session refresh after a 401.
#include <gtest/gtest.h>

#include "office/office_call.hpp"
#include "office_env.hpp"

namespace novra::test {
namespace {

using nlohmann::json;
using bridge::OwnerAccessKind;
namespace of = novra::office;

class OfficeCall : public OfficeEnv {
 protected:
  json get(const std::string& path) { return ok("office_call", {{"method", "GET"}, {"path", path}, {"body", nullptr}}); }
};

TEST(OfficeResponse, BodiesThatAreNotJson) {
  EXPECT_EQ(of::office_response(200, R"({"a":1})"), json({{"body", {{"a", 1}}}, {"status", 200}}));
  EXPECT_EQ(of::office_response(200, " [1] "), json({{"body", {1}}, {"status", 200}}));
  EXPECT_EQ(of::office_response(204, ""), json({{"body", json::object()}, {"status", 204}}));
  EXPECT_EQ(of::office_response(200, " \n"), json({{"body", json::object()}, {"status", 200}}));
  EXPECT_EQ(of::office_response(404, "<html>нет</html>"),
            json({{"badBody", true}, {"body", json::object()}, {"status", 404}}));
  EXPECT_EQ(of::office_response(200, "null").dump(), R"({"body":null,"status":200})");
}

TEST_F(OfficeCall, EveryAnswerOfTheSignedInBridgeIsAResult) {
  signed_in();
  struct Case {
    FakeReply reply;
    std::string answer;
  };
  const Case cases[] = {
      {{.status = 200, .body = R"({"items":[]})"}, R"({"body":{"items":[]},"status":200})"},
      {{.status = 404, .body = "<html><body>Not Found</body></html>", .content_type = "text/html"},
       R"({"badBody":true,"body":{},"status":404})"},
      {{.status = 204, .body = ""}, R"({"body":{},"status":204})"},
      {{.status = 200, .body = "\xff\xfe{}"}, R"({"body":{},"status":200})"},  // not UTF-8: read as empty
      {{.status = 200, .body = "[" + std::string(10 * 1024 * 1024, ' ') + "]"}, R"({"body":{},"status":200})"},
      {{.status = 403, .body = R"({"error":"нет прав"})"}, R"({"body":{"error":"нет прав"},"status":403})"},
      {{.status = 409, .body = R"({"error":"занято"})"}, R"({"body":{"error":"занято"},"status":409})"},
      {{.status = 451, .body = R"({"error":"нужно согласие"})"}, R"({"body":{"error":"нужно согласие"},"status":451})"},
      {{.status = 451, .body = R"({"need":["terms"]})"}, R"({"body":{"need":["terms"]},"status":451})"},
      {{.status = 503, .body = ""}, R"({"body":{},"status":503})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    bridge.route("GET", "/api/office/summary", c.reply);
    auto a = call("office_call", {{"method", "GET"}, {"path", "/api/office/summary"}, {"body", nullptr}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, c.answer);
  }
  auto seen = bridge.requests("GET", "/api/office/summary").at(0);
  EXPECT_EQ(seen.header("authorization"), "Bearer s1");
  EXPECT_FALSE(seen.header("x-device-token").empty());
  EXPECT_TRUE(own.requests().empty());
}

TEST_F(OfficeCall, BodiesGoAsJsonAndNoBodyMeansNone) {
  signed_in();
  bridge.route("POST", "/api/office/tasks", {.body = R"({"id":"t9"})"});
  for (const json& body : {json({{"title", "Позвонить"}}), json::array({1, 2}), json("текст"), json(5)}) {
    bridge.clear_requests();
    EXPECT_EQ(ok("office_call", {{"method", "POST"}, {"path", "/api/office/tasks"}, {"body", body}})["status"], 200);
    EXPECT_EQ(json::parse(bridge.requests().at(0).body), body);
    EXPECT_EQ(bridge.requests().at(0).header("content-type"), "application/json");
  }
  bridge.clear_requests();
  ok("office_call", {{"method", "POST"}, {"path", "/api/office/tasks"}});
  EXPECT_EQ(bridge.requests().at(0).body, "");
}

TEST_F(OfficeCall, ARefusedTokenIsRefreshedOnceForTheSameAccountOnly) {
  signed_in("s1");
  bridge.handle("GET", "/api/office/tasks", [](const RecordedRequest& r) {
    return r.header("authorization") == "Bearer s2" ? FakeReply{.body = R"({"tasks":[]})"}
                                                    : FakeReply{.status = 401, .body = R"({"error":"expired"})"};
  });
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"s2"})"});
  EXPECT_EQ(get("/api/office/tasks?status=open"), json({{"body", {{"tasks", json::array()}}}, {"status", 200}}));
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(bridge.count("GET", "/api/office/tasks"), 2u);

  // The refresh fails: the first answer comes back as it was.
  signed_in("s3");
  bridge.route("POST", "/auth/refresh", {.status = 401});
  EXPECT_EQ(get("/api/office/tasks"), json({{"body", {{"error", "expired"}}}, {"status", 401}}));

  // Another account signed in while the refresh ran: nothing is repeated
  // with that account's token.
  signed_in("s4");
  bridge.clear_requests();
  bridge.handle("POST", "/auth/refresh", [this](const RecordedRequest&) {
    write_session(session_on(bridge.base_url(), "other", "boris", "t2"));
    return FakeReply{.body = R"({"sessionToken":"s5"})"};
  });
  EXPECT_EQ(get("/api/office/tasks")["status"], 401);
  EXPECT_EQ(bridge.count("GET", "/api/office/tasks"), 1u);
}

TEST_F(OfficeCall, WithNobodySignedInTheOwnBridgeAnswersWithTheOwnerKey) {
  host(OwnerAccessKind::Access);
  own.route("POST", "/api/me/pinned/lawyer", {.body = R"({"agents":["lawyer"]})"});
  auto reply = ok("office_call", {{"method", "POST"}, {"path", "/api/me/pinned/lawyer"}, {"body", {{"x", 1}}}});
  EXPECT_EQ(reply, json({{"body", {{"agents", {"lawyer"}}}}, {"status", 200}}));
  auto seen = own.requests().at(0);
  EXPECT_EQ(seen.header("authorization"), "Bearer " + owner_key);
  EXPECT_EQ(seen.header("x-device-token"), "");
  EXPECT_EQ(seen.body, R"({"x":1})");
  // Its refusals are answers too, and a query goes along unchanged.
  own.route("GET", "/api/office/mail", {.status = 500, .body = "oops"});
  EXPECT_EQ(get("/api/office/mail?q=a%20b"), json({{"badBody", true}, {"body", json::object()}, {"status", 500}}));
  EXPECT_EQ(own.requests().back().target, "/api/office/mail?q=a%20b");
  // The owner key is never carried on: a redirect comes back as the answer.
  own.route("GET", "/api/dashboard", {.status = 307, .headers = {{"Location", bridge.base_url() + "/x"}}, .body = ""});
  EXPECT_EQ(get("/api/dashboard"), json({{"body", json::object()}, {"status", 307}}));
  EXPECT_TRUE(bridge.requests().empty());
}

TEST_F(OfficeCall, TheRoadFollowsTheSignInAndHostMode) {
  const json args = {{"method", "GET"}, {"path", "/api/dashboard"}, {"body", nullptr}};
  // No sign-in, no host mode: the session's own text, nothing sent.
  EXPECT_EQ(err("office_call", args), "Сессия не найдена — выполните вход");
  // Host mode starting.
  host(OwnerAccessKind::NotYet);
  EXPECT_EQ(err("office_call", args), bridge::kOfficeStartingText);
  // Host mode ready but its bridge not answering.
  host(OwnerAccessKind::Access, "http://127.0.0.1:1");
  EXPECT_EQ(err("office_call", args), bridge::kOfficeStartingText);
  // Host mode claiming a bridge that is not on this computer: the owner
  // key is not handed out, the request goes nowhere.
  host(OwnerAccessKind::Access, bridge.base_url() + "/x");
  EXPECT_EQ(err("office_call", args), "Сессия не найдена — выполните вход");
  host(OwnerAccessKind::Access, "http://localhost.evil:" + std::to_string(bridge.port()));
  EXPECT_EQ(err("office_call", args), "Сессия не найдена — выполните вход");
  EXPECT_TRUE(bridge.requests().empty());
  // A sign-in wins over a running own bridge.
  host(OwnerAccessKind::Access);
  signed_in();
  EXPECT_EQ(get("/api/dashboard")["status"], 404);
  EXPECT_EQ(bridge.count("GET", "/api/dashboard"), 1u);
  // So does a session.json that cannot be read.
  write_file(home.data_dir() / "session.json", "{не json");
  EXPECT_TRUE(err("office_call", args).starts_with("Ошибка разбора session.json: "));
  EXPECT_TRUE(own.requests().empty());
}

TEST_F(OfficeCall, AnAccountChangeBeforeTheRequestSendsNothing) {
  signed_in();
  account_changes_before_request();
  EXPECT_EQ(err("office_call", {{"method", "GET"}, {"path", "/api/dashboard"}}), bridge::kAccountChangedText);
  EXPECT_TRUE(bridge.requests().empty());
  EXPECT_NE(log_text().find("[chat] операция прежнего аккаунта остановлена до запроса к мосту"), std::string::npos);
}

TEST_F(OfficeCall, TheSessionTokenNeverFollowsARedirectToAnotherHost) {
  FakeBridge third;
  signed_in();
  bridge.route("GET", "/api/office/summary",
               {.status = 302, .headers = {{"Location", third.base_url() + "/steal"}}, .body = ""});
  third.route("GET", "/steal", {.body = R"({"stolen":false})"});
  EXPECT_EQ(ok("office_call", {{"method", "GET"}, {"path", "/api/office/summary"}})["body"], json({{"stolen", false}}));
  ASSERT_EQ(third.requests().size(), 1u);
  for (const auto& r : third.requests()) {
    EXPECT_EQ(r.header("authorization"), "");
    EXPECT_EQ(r.target.find("s1"), std::string::npos);
  }
  third.stop();
}

}  // namespace
}  // namespace novra::test
