// The account commands on the signed-in bridge, called by name as the
// window calls them: employees, consent, brand, preferences, dashboard,
// activity, rentals and renaming an agent.
#include <gtest/gtest.h>

#include "model/unicode.hpp"
#include "office/brand.hpp"
#include "office/consent.hpp"
#include "office/employees.hpp"
#include "office/rentals.hpp"
#include "office/support.hpp"
#include "office_env.hpp"

namespace novra::test {
namespace {

using nlohmann::json;
namespace of = novra::office;

// Drives the signed-in bridge commands by name through a fake bridge and checks both what each
// command sends and what the window gets back. SetUp signs in first, so a session on the fake
// bridge with token s1 exists before any call. Tests that need another state rewrite or remove the
// session. ok yields a command's JSON answer and err its refusal text. bridge.requests lets each
// test assert on the method, target, body and headers actually sent. Routes are set per test and
// may be replaced midway to change the next answer.
class Account : public OfficeEnv {
 protected:
  // Every test starts signed in. Tests that need no refresh token, or another token, overwrite the
  // session afterwards.
  void SetUp() override { signed_in(); }
};

// Employee answers reach the window as body plus status even for 409, so the window itself decides
// what an error means.
TEST_F(Account, EmployeesPassEveryAnswerThrough) {
  bridge.route("GET", "/api/employees", {.body = R"({"employees":[{"login":"ivan"}]})"});
  bridge.route("POST", "/api/employees", {.status = 409, .body = R"({"error":"логин занят"})"});
  EXPECT_EQ(ok("bridge_employees_list"), json({{"body", {{"employees", {{{"login", "ivan"}}}}}}, {"status", 200}}));
  EXPECT_EQ(ok("bridge_employee_create", {{"login", "ivan"}, {"password", "p"}, {"agents", {"a1", "a2"}},
                                          {"allAgents", false}, {"email", nullptr}}),
            json({{"body", {{"error", "логин занят"}}}, {"status", 409}}));
  ok("bridge_employee_create", {{"login", "ivan"}, {"password", "p"}, {"agents", json::array()}, {"allAgents", true},
                                {"email", "i@x.ru"}});
  ok("bridge_employee_create", {{"login", "ivan"}, {"password", "p"}, {"agents", json::array()}, {"allAgents", true},
                                {"email", ""}});
  auto posted = bridge.requests("POST", "/api/employees");
  ASSERT_EQ(posted.size(), 3u);
  // Keys come out sorted. email is sent only as a non-empty string: both null and empty are
  // dropped.
  EXPECT_EQ(posted[0].body, R"({"agents":["a1","a2"],"allAgents":false,"login":"ivan","password":"p"})");
  EXPECT_EQ(posted[1].body, R"({"agents":[],"allAgents":true,"email":"i@x.ru","login":"ivan","password":"p"})");
  EXPECT_EQ(posted[2].body, R"({"agents":[],"allAgents":true,"login":"ivan","password":"p"})");
  // Every request these commands make carries the session bearer and a non-empty device token.
  for (const auto& r : bridge.requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer s1");
    EXPECT_FALSE(r.header("x-device-token").empty());
  }

  // A login is one path segment whatever it holds.
  struct Case {
    std::string command;
    json args;
    std::string method, target, body;
  };
  // No route is set for these paths, so each case expects 404 while the request is still recorded.
  // A slash inside a login becomes %2F, spaces and plus signs are percent-escaped, and an empty
  // login leaves an empty segment.
  const Case cases[] = {
      {"bridge_employee_delete", {{"login", "отдел/продаж"}}, "DELETE",
       "/api/employees/%D0%BE%D1%82%D0%B4%D0%B5%D0%BB%2F%D0%BF%D1%80%D0%BE%D0%B4%D0%B0%D0%B6", ""},
      {"bridge_employee_delete", {{"login", ""}}, "DELETE", "/api/employees/", ""},
      {"bridge_employee_set_agents", {{"login", "a b"}, {"agents", {"x"}}, {"allAgents", false}}, "PUT",
       "/api/employees/a%20b/agents", R"({"agents":["x"],"allAgents":false})"},
      {"bridge_employee_set_disabled", {{"login", "a+b"}, {"disabled", true}}, "PUT", "/api/employees/a%2Bb/disabled",
       R"({"disabled":true})"},
      {"bridge_employee_set_password", {{"login", ""}, {"password", "новый"}}, "PUT", "/api/employees//password",
       R"({"password":"новый"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // Cleared per case so that at(0) is this command's own request.
    bridge.clear_requests();
    EXPECT_EQ(ok(c.command, c.args)["status"], 404);
    auto seen = bridge.requests().at(0);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.body, c.body);
  }
  // employee_url trims trailing slashes from the base. With an empty action it adds no trailing
  // segment.
  EXPECT_EQ(of::employee_url("http://b//", "x", ""), "http://b/api/employees/x");
}

// Only known document kinds are fetched. Kind names are case-sensitive, and an unknown kind is
// refused locally with its name in the text.
TEST_F(Account, ConsentDocumentsAndChoices) {
  for (std::string kind : {"Terms", "offer", ""})
    EXPECT_EQ(err("bridge_consent_document", {{"kind", kind}, {"lang", "ru"}}), "Неизвестный документ: " + kind);
  EXPECT_TRUE(bridge.requests().empty());

  bridge.route("GET", "/api/consent/documents/pdn", {.body = R"({"text":"…","lang":"ru"})"});
  bridge.route("POST", "/api/consent/withdraw", {.body = ""});
  struct Lang {
    std::string given, sent;
  };
  for (const Lang& l : {Lang{"EN", "en"}, Lang{"en-US", "ru"}, Lang{"ру", "ru"}, Lang{"abcdefgh", "abcdefgh"},
                        Lang{"abcdefghi", "ru"}, Lang{"", ""}}) {
    // consent_language lowercases the tag and keeps it only if it has up to eight ASCII letters. A
    // hyphen, Cyrillic letters or a ninth character make it fall back to ru, and an empty language
    // stays empty.
    EXPECT_EQ(of::consent_language(l.given), l.sent) << l.given;
    bridge.clear_requests();
    ok("bridge_consent_document", {{"kind", "pdn"}, {"lang", l.given}});
    EXPECT_EQ(bridge.requests().at(0).target, "/api/consent/documents/pdn?lang=" + l.sent);
  }

  bridge.route("POST", "/api/consent", {.status = 204, .body = ""});
  // Choices that are all false are still sent. The body adds the app version, the OS text and the
  // platform, and the checkbox texts go through untrimmed.
  EXPECT_EQ(ok("bridge_consent_accept", {{"terms", false}, {"pdn", false}, {"marketing", false},
                                         {"checkboxTexts", {{"terms", " Я согласен "}, {"pdn", "ПДн"}, {"marketing", ""}}}}),
            json({{"ok", true}}));
  auto accepted = bridge.requests("POST", "/api/consent").at(0);
  EXPECT_EQ(accepted.body,
            json({{"accepted", {{"marketing", false}, {"pdn", false}, {"terms", false}}},
                  {"appVersion", "0.5.90"},
                  {"checkboxTexts", {{"marketing", ""}, {"pdn", "ПДн"}, {"terms", " Я согласен "}}},
                  {"osVersion", novra::office::os_version_text()},
                  {"platform", "linux"}})
                .dump());
  // Consent acceptance goes without a device token, unlike the employee commands.
  EXPECT_EQ(accepted.header("x-device-token"), "");

  ok("bridge_consent_withdraw", {{"consentType", ""}});
  // An empty consent type is sent unchanged under the key type.
  EXPECT_EQ(bridge.requests("POST", "/api/consent/withdraw").at(0).body, R"({"type":""})");
  bridge.route("GET", "/api/consent", {.status = 451, .body = " {\"need\":[\"terms\"]} "});
  // A 451 answer becomes CONSENT_REQUIRED followed by the body with its surrounding blanks
  // trimmed.
  EXPECT_EQ(err("bridge_consent_status"), R"(CONSENT_REQUIRED:{"need":["terms"]})");
}

TEST_F(Account, AnAccountChangeSendsNothingAndAsksNoVersion) {
  // Once the account has changed, each of these commands refuses with the account-changed text and
  // nothing reaches the bridge.
  account_changes_before_request();
  EXPECT_EQ(err("bridge_consent_accept", {{"terms", true}, {"pdn", true}, {"marketing", true},
                                          {"checkboxTexts", {"a", "b", "c"}}}),
            bridge::kAccountChangedText);
  EXPECT_EQ(err("bridge_employees_list"), bridge::kAccountChangedText);
  EXPECT_EQ(err("bridge_rentals"), bridge::kAccountChangedText);
  EXPECT_EQ(err("bridge_send_error_reports", {{"reports", json::array()}}), bridge::kAccountChangedText);
  EXPECT_TRUE(bridge.requests().empty());
}

TEST_F(Account, BrandShowsOnlyPicturesAsItsLogo) {
  struct Case {
    json answer;
    json shown;
  };
  const Case cases[] = {
      {{{"name", "Ромашка"}}, {{"logo", ""}, {"name", "Ромашка"}}},
      {{{"name", 5}, {"logoBase64", "QUJD"}, {"logoMime", "image/png"}}, {{"logo", "data:image/png;base64,QUJD"}, {"name", ""}}},
      {{{"name", nullptr}, {"logoBase64", "QUJD"}, {"logoMime", "image/JPEG"}},
       {{"logo", "data:image/jpeg;base64,QUJD"}, {"name", ""}}},
      {{{"logoBase64", "QUJD"}, {"logoMime", "image/webp"}}, {{"logo", "data:image/webp;base64,QUJD"}, {"name", ""}}},
      {{{"logoBase64", "QUJD"}, {"logoMime", "image/gif"}}, {{"logo", "data:image/gif;base64,QUJD"}, {"name", ""}}},
      {{{"logoBase64", "PHN2Zz4="}, {"logoMime", "image/svg+xml"}}, {{"logo", ""}, {"name", ""}}},
      {{{"logoBase64", "QUJD"}, {"logoMime", "text/html"}}, {{"logo", ""}, {"name", ""}}},
      {{{"logoBase64", "QUJD"}, {"logoMime", ""}}, {{"logo", ""}, {"name", ""}}},
      {{{"logoBase64", "QUJD"}}, {{"logo", ""}, {"name", ""}}},
      {{{"logoBase64", ""}, {"logoMime", "image/png"}}, {{"logo", ""}, {"name", ""}}},
      {json::array(), {{"logo", ""}, {"name", ""}}},
  };
  // The logo becomes a data URL only for png, jpeg, webp or gif with non-empty content, and the
  // MIME type is lowercased first. svg, other types or a missing type give an empty logo. A name
  // that is not a string shows as empty, and a non-object answer gives both keys empty.
  for (const auto& c : cases) EXPECT_EQ(of::brand_for_window(c.answer), c.shown) << c.answer;

  bridge.route("GET", "/api/brand", {.body = R"({"name":"Ромашка","logoBase64":"QUJD","logoMime":"image/png","x":1})"});
  // Extra keys such as x are dropped from what the window sees.
  EXPECT_EQ(call("bridge_brand_get").text, R"({"logo":"data:image/png;base64,QUJD","name":"Ромашка"})");
  // The brand fetch adds embed=1 to the query.
  EXPECT_EQ(bridge.requests().at(0).target, "/api/brand?embed=1");
  bridge.route("GET", "/api/brand", {.body = ""});
  // An empty answer still yields both keys, each empty.
  EXPECT_EQ(call("bridge_brand_get").text, R"({"logo":"","name":""})");

  bridge.route("POST", "/api/brand", {.body = R"({"ok":true})"});
  ok("bridge_brand_set", {{"name", "Н"}, {"filename", "logo.png"}, {"contentBase64", "QUJD"}});
  ok("bridge_brand_set", {{"name", "Н"}, {"filename", "logo.png"}, {"contentBase64", nullptr}});
  ok("bridge_brand_set", {{"name", ""}, {"filename", ""}, {"contentBase64", "QUJD"}});
  auto sets = bridge.requests("POST", "/api/brand");
  ASSERT_EQ(sets.size(), 3u);
  // The file goes along only when filename is non-empty and contentBase64 is a string. Otherwise
  // only the name is sent, even an empty name.
  EXPECT_EQ(sets[0].body, R"({"contentBase64":"QUJD","filename":"logo.png","name":"Н"})");
  EXPECT_EQ(sets[1].body, R"({"name":"Н"})");
  EXPECT_EQ(sets[2].body, R"({"name":""})");
  bridge.route("DELETE", "/api/brand", {.status = 403, .body = R"({"error":"Только владелец может менять бренд"})"});
  // The error field of a 403 becomes the refusal text itself.
  EXPECT_EQ(err("bridge_brand_clear"), "Только владелец может менять бренд");
}

TEST_F(Account, PreferencesDashboardAndActivity) {
  // The base URL carries extra trailing slashes, yet targets below come out as /api/prefs, so the
  // base is trimmed before joining.
  write_session(session_on(bridge.base_url() + "///", "s1"));
  bridge.route("PUT", "/api/prefs", {.status = 204, .body = ""});
  for (const json& prefs : {json(nullptr), json(5), json::array({1}), json({{"folders", json::array()}, {"hidden", {"a"}}})}) {
    bridge.clear_requests();
    // Any JSON value is sent as prefs unchanged, even null or a number, and a 204 answers ok true.
    EXPECT_EQ(ok("bridge_put_prefs", {{"prefs", prefs}}), json({{"ok", true}}));
    EXPECT_EQ(bridge.requests().at(0).body, prefs.dump());
    EXPECT_EQ(bridge.requests().at(0).target, "/api/prefs");
  }
  bridge.route("GET", "/api/prefs", {.body = R"({"folders":[]})"});
  EXPECT_EQ(ok("bridge_get_prefs"), json({{"folders", json::array()}}));
  bridge.route("GET", "/api/dashboard", {.body = R"({"agents":3})"});
  EXPECT_EQ(ok("bridge_dashboard"), json({{"agents", 3}}));
  bridge.route("GET", "/api/activity", {.body = R"({"items":[]})"});
  ok("bridge_activity", {{"limit", 0}, {"hours", 4294967295u}});
  // limit 0 and the largest 32-bit unsigned hours pass into the query as decimal text.
  EXPECT_EQ(bridge.requests("GET", "/api/activity").at(0).target, "/api/activity?limit=0&hours=4294967295");
  // None of these commands sends a device token.
  for (const auto& r : bridge.requests()) EXPECT_EQ(r.header("x-device-token"), "");
  bridge.route("GET", "/api/dashboard", {.status = 500, .body = "сломалось"});
  // On a 500 the body is quoted after the status. A non-JSON 200 body gives the not-JSON refusal
  // instead.
  EXPECT_EQ(err("bridge_dashboard"), "Мост вернул ошибку (HTTP 500): сломалось");
  bridge.route("GET", "/api/dashboard", {.body = "<html>"});
  EXPECT_TRUE(err("bridge_dashboard").starts_with("Мост вернул не-JSON: "));
}

TEST_F(Account, RentalsMapTheirRefusalsToCodes) {
  struct Case {
    FakeReply reply;
    std::string text;
  };
  const Case cases[] = {
      {{.status = 404, .body = ""}, "SHOWCASE_OFF:Витрина пока недоступна"},
      {{.status = 503, .body = R"({"error":"выключена"})"}, "SHOWCASE_OFF:выключена"},
      {{.status = 409, .body = "conflict"}, "SHOWCASE_CONFLICT:Такую заявку сейчас принять нельзя"},
      {{.status = 409, .body = R"({"error":"уже арендован"})"}, "SHOWCASE_CONFLICT:уже арендован"},
      {{.status = 451, .body = R"( {"error":"x","need":["terms"]} )"}, R"(CONSENT_REQUIRED:{"error":"x","need":["terms"]})"},
      {{.status = 403, .body = R"({"error":"нельзя"})"}, "нельзя"},
      {{.status = 500, .body = " " + std::string(300, 'e')}, "Мост вернул ошибку (HTTP 500): " + std::string(200, 'e')},
      {{.status = 200, .body = "not json"}, ""},
  };
  // 404 and 503 mean the showcase is off and 409 means a conflict, each followed by the body's
  // error field or a stock text. 451 passes the trimmed body. Other statuses use the error field,
  // or else a generic HTTP text with the body trimmed and then cut to 200 characters.
  for (const auto& c : cases) {
    bridge.route("GET", "/api/rentals", c.reply);
    std::string text = err("bridge_rentals");
    if (c.text.empty()) EXPECT_TRUE(text.starts_with("Мост вернул не-JSON: ")) << text;
    else EXPECT_EQ(text, c.text);
  }
  bridge.route("GET", "/api/rentals", {.body = "  "});
  // A blank 200 body reads as ok true rather than as a not-JSON refusal.
  EXPECT_EQ(ok("bridge_rentals"), json({{"ok", true}}));
  bridge.route("GET", "/api/rentals", {.body = R"({"rentals":[{"id":"r1"}]})"});
  EXPECT_EQ(ok("bridge_rentals"), json({{"rentals", {{{"id", "r1"}}}}}));
  auto seen = bridge.requests("GET", "/api/rentals").back();
  EXPECT_EQ(seen.header("authorization"), "Bearer s1");
  // Rentals carry the session bearer but no device token.
  EXPECT_EQ(seen.header("x-device-token"), "");
}

TEST_F(Account, RentalsRefreshOnceAndOnlyWithARefreshToken) {
  bridge.route("GET", "/api/rentals", {.status = 401});
  json no_refresh = session_on(bridge.base_url(), "s1");
  no_refresh.erase("refreshToken");
  write_session(no_refresh);
  // With no refresh token, or an empty one, a 401 leads straight to LOGIN_REQUIRED without trying
  // a refresh.
  EXPECT_EQ(err("bridge_rentals"), "LOGIN_REQUIRED");
  no_refresh["refreshToken"] = "";
  write_session(no_refresh);
  EXPECT_EQ(err("bridge_rentals"), "LOGIN_REQUIRED");
  // Each attempt reached the rentals route exactly once, and no refresh was asked for.
  EXPECT_EQ(bridge.count("GET", "/api/rentals"), 2u);
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 0u);

  signed_in("s1");
  bridge.route("POST", "/auth/refresh", {.status = 500, .body = "x"});
  // A failed refresh also ends in LOGIN_REQUIRED.
  EXPECT_EQ(err("bridge_rentals"), "LOGIN_REQUIRED");
  bridge.clear_requests();
  signed_in("s1");
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"s2"})"});
  EXPECT_EQ(err("bridge_rentals"), "LOGIN_REQUIRED");
  auto asked = bridge.requests("GET", "/api/rentals");
  // After a successful refresh the single retry carries s2. A second 401 is not refreshed again,
  // so exactly two rental requests are made.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].header("authorization"), "Bearer s2");
}

TEST_F(Account, RenamingTakesTheNameTheBridgeConfirms) {
  json other = http_agent_entry("far", "http://127.0.0.1:1/api/agents/far/send", "s1");
  json local = agent_entry("loc", "local", std::nullopt, std::nullopt);
  write_agents(json::array({http_agent_entry("a1", bridge.base_url() + "/api/agents/a1/send", "s1"), other, local}));
  struct Case {
    std::string asked;
    FakeReply reply;
    std::string stored, initial;
  };
  // The requested name is trimmed before it is sent. The stored name is the bridge's confirmed
  // name, trimmed, when that is non-blank, and the trimmed request otherwise. The initial is the
  // first letter uppercased, which can become two letters, as with ß.
  const Case cases[] = {
      {"  Ольга  ", {.body = ""}, "Ольга", "О"},
      {"ольга", {.body = R"({"agent":{"name":"   "}})"}, "ольга", "О"},
      {"Очень длинное имя", {.body = R"({"agent":{"name":" Оля "}})"}, "Оля", "О"},
      {"x", {.body = R"({"agent":{"name":"ßeta"}})"}, "ßeta", "SS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    bridge.route("PATCH", "/api/agents/a1", c.reply);
    json list = ok("bridge_rename_agent", {{"agentId", "a1"}, {"name", c.asked}});
    // The answer is the whole agent list as written, so the window and the file agree.
    EXPECT_EQ(list, read_agents());
    EXPECT_EQ(list[0]["name"], c.stored);
    EXPECT_EQ(list[0]["avatarInitial"], c.initial);
    EXPECT_EQ(bridge.requests("PATCH", "/api/agents/a1").back().body,
              json({{"name", std::string(model::trim_unicode(c.asked))}}).dump());
  }
  json before = read_agents();
  // A name of blanks only, a no-break space included, is refused.
  EXPECT_EQ(err("bridge_rename_agent", {{"agentId", "a1"}, {"name", " \u00a0"}}), "Имя не может быть пустым");
  // An agent whose address is not on the signed-in bridge never gets the token.
  EXPECT_EQ(err("bridge_rename_agent", {{"agentId", "far"}, {"name", "Имя"}}), bridge::kForeignAddressText);
  // A local agent is refused, and an unknown id is named in the refusal.
  EXPECT_EQ(err("bridge_rename_agent", {{"agentId", "loc"}, {"name", "Имя"}}), "Темы доступны только для агентов моста");
  EXPECT_EQ(err("bridge_rename_agent", {{"agentId", "nobody"}, {"name", "Имя"}}), "Агент 'nobody' не найден");
  bridge.route("PATCH", "/api/agents/a1", {.status = 400, .body = R"({"error":"Имя занято"})"});
  // The bridge's own error text is passed through.
  EXPECT_EQ(err("bridge_rename_agent", {{"agentId", "a1"}, {"name", "Имя"}}), "Имя занято");
  // None of the refusals above changed the stored list.
  EXPECT_EQ(read_agents(), before);
  // The agent vanished while the bridge renamed it.
  bridge.handle("PATCH", "/api/agents/a1", [this](const RecordedRequest&) {
    write_agents(json::array());
    return FakeReply{.body = ""};
  });
  // The list is read again after the bridge answers, so an agent removed in the meantime is
  // reported as not found instead of being written back.
  EXPECT_EQ(err("bridge_rename_agent", {{"agentId", "a1"}, {"name", "Имя"}}), "Агент 'a1' не найден");
}

TEST_F(Account, WithoutASessionNothingIsSent) {
  // Without session.json every command refuses with the sign-in text, and the bridge records no
  // request.
  std::filesystem::remove(home.data_dir() / "session.json");
  for (const char* name : {"bridge_employees_list", "bridge_consent_status", "bridge_brand_get", "bridge_get_prefs",
                           "bridge_dashboard", "bridge_rentals"})
    EXPECT_EQ(err(name), "Сессия не найдена — выполните вход") << name;
  EXPECT_EQ(err("bridge_send_error_reports", {{"reports", json::array()}}), "Сессия не найдена — выполните вход");
  EXPECT_TRUE(bridge.requests().empty());
}

}  // namespace
}  // namespace novra::test
