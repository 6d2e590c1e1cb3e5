// The phone API over loopback: routes, authentication, screening, bodies and
// connections, limits, and the server's start, stop and move.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "phone/local_users.hpp"
#include "phone/pairing.hpp"
#include "phone_fixture.hpp"
#include "support/fake_bridge.hpp"

namespace novra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAgents = R"([
  {"id": "m1", "name": "Демо", "role": "r", "model": "sonnet", "status": "online", "avatarInitial": "Д",
   "color": "#fff", "connector": {"kind": "mock"}},
  {"id": "l1", "name": "L", "role": "", "model": "", "status": "", "avatarInitial": "", "color": "",
   "connector": {"kind": "local", "configDir": "/nowhere"}}
])";

class PhoneApi : public PhoneServerTest {
 protected:
  PhoneApi() { write_file(home.data_dir() / "agents.json", kAgents); }
};

TEST_F(PhoneApi, RoutesAnswerWithTheirStatusesAndBodies) {
  std::string token = paired_token();
  write_file(home.data_dir() / "history" / "m1.json",
             R"([{"role":"user","text":"привет","ts":"10:00","attachments":[],"mid":"c1"},)"
             R"({"role":"agent","text":"ok","ts":"10:01","attachments":[{"kind":"audio","path":"/f/a.ogg","name":"a.ogg","mime":"audio/ogg","durationMs":1500}],"serverTs":"s2","kind":"voice"}])");
  write_file(home.data_dir() / "history" / "a_2Fb.json", R"([{"role":"user","text":"x","ts":"1","attachments":[]}])");
  const std::string agents =
      R"([{"connectorKind":"mock","id":"m1","model":"sonnet","name":"Демо","role":"r","status":"online"},)"
      R"({"connectorKind":"local","id":"l1","model":"","name":"L","role":"","status":""}])";
  const struct {
    const char* method;
    std::string target;
    bool with_token;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/agents", false, 401, R"j({"error":"Требуется авторизация (Bearer-токен)"})j"},
      {"GET", "/api/agents", true, 200, agents},
      {"GET", "//api//agents", true, 200, agents},
      {"GET", "/api/agents?x=1", true, 200, agents},
      {"GET", "/api/agents/?x=1", true, 200, agents},
      {"GET", "/api/nothing", false, 401, R"j({"error":"Требуется авторизация (Bearer-токен)"})j"},
      {"GET", "/api/nothing", true, 404, R"({"error":"Маршрут не найден"})"},
      {"GET", "/api/pair", false, 401, R"j({"error":"Требуется авторизация (Bearer-токен)"})j"},
      {"GET", "/api/pair", true, 404, R"({"error":"Маршрут не найден"})"},
      {"OPTIONS", "/api/agents", true, 404, R"({"error":"Маршрут не найден"})"},
      {"DELETE", "/api/agents", true, 404, R"({"error":"Маршрут не найден"})"},
      {"POST", "/api/agents", true, 404, R"({"error":"Маршрут не найден"})"},
      {"GET", "/api/agents/m1/history", true, 200,
       R"([{"attachments":[],"mid":"c1","role":"user","text":"привет","ts":"10:00"},)"
       R"({"attachments":[{"durationMs":1500,"kind":"audio","mime":"audio/ogg","name":"a.ogg","path":"/f/a.ogg"}],)"
       R"("kind":"voice","role":"agent","serverTs":"s2","text":"ok","ts":"10:01"}])"},
      {"GET", "/api/agents/nobody/history", true, 200, "[]"},
      // The id as sent: "%" is no letter, so the file is a_2Fb.json.
      {"GET", "/api/agents/a%2Fb/history", true, 200, R"([{"attachments":[],"role":"user","text":"x","ts":"1"}])"},
      {"GET", "/api/agents/m1/status?x=1", true, 200,
       R"j({"detail":"Демо-агент (mock) — всегда онлайн","status":"active"})j"},
      {"GET", "/api/agents/m1/status/", true, 200, R"j({"detail":"Демо-агент (mock) — всегда онлайн","status":"active"})j"},
      {"GET", "/api/agents/nobody/status", true, 500, R"({"error":"Агент 'nobody' не найден"})"},
      {"GET", "/api/agents/m1/history/x", true, 404, R"({"error":"Маршрут не найден"})"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.method, c.target, std::nullopt, c.with_token ? token : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(log_lines(home, "[api] GET /api/agents/m1/status?x=1 -> 200").size(), 1u);
  EXPECT_EQ(log_lines(home, "[api] GET /api/nothing -> 401").size(), 1u);
}

TEST_F(PhoneApi, BodiesOfTheRoutesAreChecked) {
  std::string token = paired_token();
  const struct {
    const char* target;
    std::string body;
    bool with_token;
    int status;
    std::string error;
  } cases[] = {
      {"/api/pair", "[]", false, 400, "Не указан token"},
      {"/api/pair", R"({"token":5})", false, 400, "Не указан token"},
      {"/api/pair", "{token}", false, 400, "Некорректный JSON"},
      {"/api/pair", R"({"token":"nope"})", false, 401, "Неверный pairing-токен"},
      {"/api/login", R"({"login":"   ","password":"x"})", false, 400, "Не указан login или password"},
      {"/api/login", R"({"login":"anna","password":null})", false, 400, "Не указан login или password"},
      {"/api/login", "[1,2]", false, 400, "Не указан login или password"},
      {"/api/login", "", false, 400, "Некорректный JSON"},
      {"/api/push/register", R"({"apnsToken":42})", true, 400, "Не указан apnsToken"},
      {"/api/push/register", R"({"apnsToken":"  "})", true, 400, "Не указан apnsToken"},
      {"/api/support", R"({"message":"  "})", true, 400, "Пустое сообщение"},
      {"/api/support", R"({"message":1})", true, 400, "Пустое сообщение"},
      {"/api/support", "nope", true, 400, "Некорректный JSON"},
      {"/api/agents/m1/send", R"(["text"])", true, 400, "Пустое сообщение"},
      {"/api/agents/m1/send", R"({"text":"  \n"})", true, 400, "Пустое сообщение"},
      {"/api/agents/zz/send", R"({"text":"hi"})", true, 404, "Агент 'zz' не найден"},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", c.target, c.body, c.with_token ? token : "");
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.error(), c.error) << c.target << " " << c.body;
  }
  // A long id (the request line near the server's limit) is only an unknown agent.
  std::string long_id(7000, 'x');
  Reply r = call("POST", "/api/agents/" + long_id + "/send", R"({"text":"hi"})", token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "Агент '" + long_id + "' не найден");
  // No failed login was counted for the blank ones.
  EXPECT_FALSE(phone::api_login_throttle("127.0.0.1"));
  EXPECT_TRUE(log_lines(home, "неудачный вход").empty());
  EXPECT_FALSE(fs::exists(home.data_dir() / "history" / "zz.json"));
}

TEST_F(PhoneApi, PushRegistrationAndSupportAnswerTheirRecords) {
  std::string token = paired_token();
  Reply r = post("/api/push/register", {{"apnsToken", "  tok-1  "}}, token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(json::parse(read_file(home.data_dir() / "devices.json"))[0]["apnsToken"], "tok-1");
  // Without a support address the request is kept here: still a success.
  r = post("/api/support", {{"message", "  помогите  "}}, token);
  ASSERT_EQ(r.status, 200) << r.body;
  json v = r.value();
  EXPECT_EQ(v["delivered"], false);
  std::string saved = v["savedPath"];
  EXPECT_EQ(r.body, R"({"delivered":false,"detail":"URL агента поддержки не настроен. Сохранено локально: )" + saved +
                        R"(. Укажите «URL агента поддержки» в настройках, раздел «Система».","savedPath":")" + saved + R"("})");
  EXPECT_NE(read_file(saved).find("  помогите  "), std::string::npos);
}

TEST_F(PhoneApi, PairingByQrAndLoginByLocalUserGiveWorkingTokens) {
  auto qr = phone::create_pairing_qr();
  ASSERT_TRUE(qr) << qr.error();
  EXPECT_EQ(qr->endpoint, base());
  Reply paired = post("/api/pair", {{"token", qr->token}, {"deviceName", "  Pixel  "}});
  ASSERT_EQ(paired.status, 200) << paired.body;
  json issued = paired.value();
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(paired.body.find(R"({"deviceId":")"), 0u);
  std::string token = issued["deviceToken"];
  EXPECT_EQ(get("/api/agents", token).status, 200);
  EXPECT_EQ(post("/api/pair", {{"token", qr->token}}).error(), "Pairing-токен уже использован");

  ASSERT_TRUE(phone::local_users_add("anna", "secret12"));
  Reply login = post("/api/login", {{"login", " anna "}, {"password", "secret12"}});
  ASSERT_EQ(login.status, 200) << login.body;
  std::string by_login = login.value()["deviceToken"];
  EXPECT_EQ(get("/api/agents", by_login).status, 200);
  Reply named = post("/api/login", {{"login", "anna"}, {"password", "secret12"}, {"deviceName", " Tab "}});
  ASSERT_EQ(named.status, 200);
  json devices = json::parse(read_file(home.data_dir() / "devices.json"));
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]["name"], "Pixel");
  EXPECT_EQ(devices[1]["name"], "anna (логин)");
  EXPECT_EQ(devices[2]["name"], "Tab");
  EXPECT_EQ(log_lines(home, "[api] вход по логину 'anna' — выдан deviceToken").size(), 2u);

  // Revoked and expired devices are refused with their own texts.
  ASSERT_TRUE(phone::revoke_device(issued["deviceId"].get<std::string>()));
  EXPECT_EQ(get("/api/agents", token).error(), "Недействительный или отозванный токен");
  devices = json::parse(read_file(home.data_dir() / "devices.json"));
  devices[1]["expiresAt"] = "2020-01-01T00:00:00+00:00";
  devices[2]["expiresAt"] = "скоро";
  write_file(home.data_dir() / "devices.json", devices.dump(2));
  EXPECT_EQ(get("/api/agents", by_login).error(), "Токен устройства истёк, переподключите телефон");
  EXPECT_EQ(get("/api/agents", named.value()["deviceToken"]).error(), "Токен устройства истёк, переподключите телефон");
}

TEST_F(PhoneApi, OnlyTheExactBearerSchemeCounts) {
  std::string token = paired_token();
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  } cases[] = {
      {{{"Authorization", "bearer " + token}}, 401, "Требуется авторизация (Bearer-токен)"},
      {{{"Authorization", "BEARER " + token}}, 401, "Требуется авторизация (Bearer-токен)"},
      // The server trims the header value, so a lone scheme word is no Bearer value at all.
      {{{"Authorization", "Bearer "}}, 401, "Требуется авторизация (Bearer-токен)"},
      {{{"Authorization", "Bearer  x"}}, 401, "Недействительный или отозванный токен"},
      {{{"Authorization", "Bearer " + token + "  "}}, 200, ""},
      {{{"Authorization", "Basic abc"}, {"Authorization", "Bearer " + token}}, 200, ""},
      {{{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer " + token}}, 401,
       "Недействительный или отозванный токен"},
      {{{"authorization", "Bearer " + token}}, 200, ""},
  };
  for (const auto& c : cases) {
    json headers = json::array();
    for (const auto& [k, v] : c.headers) headers.push_back({k, v});
    headers.push_back({"Host", std::string(kPhoneHost) + ":" + std::to_string(port_)});
    json r = raw({{"client", true}, {"method", "GET"}, {"target", "/api/agents"}, {"skip_host", true},
                  {"headers", headers}});
    EXPECT_EQ(r["status"], c.status) << headers.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(r["body"].get<std::string>())["error"], c.error) << headers.dump();
    }
    EXPECT_EQ(r["headers"]["content-type"], "application/json; charset=utf-8");
  }
}

TEST_F(PhoneApi, RequestsMustBeAddressedToThisComputer) {
  std::string token = paired_token();
  std::string p = std::to_string(port_);
  const struct {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {std::nullopt, std::nullopt, 403},
      {"127.0.0.2", std::nullopt, 200},
      {"127.0.0.2:" + p, std::nullopt, 200},
      {" LOCALHOST:" + p + " ", std::nullopt, 200},
      {"[::1]:" + p, std::nullopt, 200},
      {"127.0.0.1", std::nullopt, 200},
      {"", std::nullopt, 403},
      {"evil.example", std::nullopt, 403},
      {"127.0.0.2:1", std::nullopt, 403},
      {"127.0.0.2:" + p, "http://127.0.0.2:" + p, 200},
      {"127.0.0.2:" + p, "https://localhost:" + p, 200},
      {"127.0.0.2:" + p, "HTTP://127.0.0.2:" + p, 200},
      {"127.0.0.2:" + p, "http://127.0.0.1:3000", 403},
      {"127.0.0.2:" + p, "null", 403},
      {"127.0.0.2:" + p, "http://evil.example", 403},
  };
  for (const auto& c : cases) {
    json headers = json::array({{"Authorization", "Bearer " + token}});
    if (c.host) headers.push_back({"Host", *c.host});
    if (c.origin) headers.push_back({"Origin", *c.origin});
    json r = raw({{"client", true}, {"method", "GET"}, {"target", "/api/agents"}, {"skip_host", true},
                  {"headers", headers}});
    EXPECT_EQ(r["status"], c.status) << headers.dump();
    if (c.status == 403) {
      EXPECT_EQ(r["body"], R"({"error":"Запрос адресован не этому серверу"})") << headers.dump();
    }
  }
  EXPECT_FALSE(log_lines(home, "[api] GET /api/agents -> 403").empty());
}

TEST_F(PhoneApi, ConnectionsCloseAfterAnUnreadBody) {
  std::string token = paired_token();
  std::string host = host_header();
  std::string get_agents = "GET /api/agents HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\n\r\n";
  auto statuses = [](const json& r) {
    std::vector<int> out;
    for (const auto& x : r["responses"]) out.push_back(x["status"]);
    return out;
  };

  // Keep-alive and pipelining: two requests, two answers, still open.
  json r = raw({{"send", {{{"data", get_agents + get_agents}}}}, {"read_timeout", 1}});
  EXPECT_EQ(statuses(r), (std::vector<int>{200, 200}));
  EXPECT_FALSE(r["closed"]);

  // A 2 MiB body is read to its first MiB: the cut JSON fails, and the rest is
  // never taken as a request.
  std::string big = "POST /api/pair HTTP/1.1\r\n" + host + "Content-Length: 2097152\r\n\r\n";
  r = raw({{"send", {{{"data", big}}, {{"repeat", {{"byte", "x"}, {"count", 2097152}}}}, {{"data", get_agents}}}},
           {"read_timeout", 10}});
  ASSERT_EQ(statuses(r), (std::vector<int>{400}));
  EXPECT_EQ(r["responses"][0]["body"], R"({"error":"Некорректный JSON"})");
  EXPECT_EQ(r["responses"][0]["headers"]["connection"], "close");
  EXPECT_TRUE(r["closed"]);

  // Refusals before the body (401 here) close too.
  std::string early = "POST /api/agents/m1/send HTTP/1.1\r\n" + host + "Content-Length: 13\r\n\r\n{\"text\":\"hi\"}";
  r = raw({{"send", {{{"data", early + get_agents}}}}, {"read_timeout", 5}});
  EXPECT_EQ(statuses(r), (std::vector<int>{401}));
  EXPECT_TRUE(r["closed"]);

  // A body on a GET is never read either.
  std::string get_with_body =
      "GET /api/agents HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\nContent-Length: 3\r\n\r\nabc";
  r = raw({{"send", {{{"data", get_with_body + get_agents}}}}, {"read_timeout", 5}});
  EXPECT_EQ(statuses(r), (std::vector<int>{200}));
  EXPECT_TRUE(r["closed"]);

  // A body read to its end keeps the connection.
  std::string chunked = "POST /api/support HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"mes\r\n10\r\nsage\":\"chunked\"}\r\n0\r\n\r\n";
  r = raw({{"send", {{{"data", chunked}}, {{"data", get_agents}}}}, {"read_timeout", 1}});
  EXPECT_EQ(statuses(r), (std::vector<int>{200, 200}));
  EXPECT_FALSE(r["closed"]);

  // 100-continue: the interim answer first, then the body is read.
  std::string expect = "POST /api/push/register HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
                       "\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n";
  r = raw({{"send", {{{"data", expect}, {"pause_ms", 300}}, {{"data", R"({"apnsToken":"e"})"}}}}, {"read_timeout", 1}});
  EXPECT_EQ(statuses(r), (std::vector<int>{100, 200}));

  // A POST with neither length nor chunks has an empty body: answered at
  // once, not after waiting for the connection to close.
  r = raw({{"send", {{{"data", "POST /api/pair HTTP/1.1\r\n" + host + "\r\n"}}}}, {"read_timeout", 1}});
  EXPECT_EQ(statuses(r), (std::vector<int>{400}));
  EXPECT_EQ(r["responses"][0]["body"], R"({"error":"Некорректный JSON"})");
  EXPECT_FALSE(r["closed"]);

  // Bodies framed in ways we do not read fail and close.
  for (std::string framing : {"Transfer-Encoding: gzip\r\n", "Content-Length: 1, 2\r\n",
                              "Content-Length: 3\r\nContent-Length: 4\r\n"}) {
    r = raw({{"send", {{{"data", "POST /api/pair HTTP/1.1\r\n" + host + framing + "\r\nabcd"}}}}, {"read_timeout", 3}});
    ASSERT_EQ(r["responses"].size(), 1u) << framing;
    EXPECT_EQ(r["responses"][0]["status"], 400) << framing;
    EXPECT_TRUE(r["closed"]) << framing;
  }
}

TEST_F(PhoneApi, AThirtyThirdRequestInFlightIsRefusedAtOnce) {
  // 32 phone messages to an agent server that holds its answers until let
  // go: each request is in flight for its whole turn.
  FakeBridge agent_server;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<unsigned> at_agent{0};
  agent_server.handle("POST", "/agent/send", [&](const RecordedRequest&) {
    at_agent.fetch_add(1);
    std::unique_lock lock(gate_mutex);
    gate_cv.wait_for(lock, 120s, [&] { return open; });
    return FakeReply{.status = 200, .body = R"({"reply":"готово"})"};
  });
  auto let_go = [&] {
    std::lock_guard lock(gate_mutex);
    open = true;
    gate_cv.notify_all();
  };
  // Whatever happens below, the held answers are let go before the agent
  // server is taken down.
  std::shared_ptr<void> let_go_at_end(nullptr, [&](void*) { let_go(); });
  write_file(home.data_dir() / "agents.json",
             json::array({{{"id", "h"}, {"name", "H"}, {"role", ""}, {"model", ""}, {"status", ""},
                           {"avatarInitial", ""}, {"color", ""},
                           {"connector", {{"kind", "http"}, {"url", agent_server.base_url() + "/agent/send"}}}}})
                 .dump());
  std::string token = paired_token();
  // A request that came first but is still sending its body.
  RawConnection late(port_);
  ASSERT_TRUE(late.send("POST /api/pair HTTP/1.1\r\n" + host_header() + "Connection: close\r\nContent-Length: 19\r\n\r\n{\"tok"));
  wait_until([] { return phone::api_server_testing::requests_reading_body() > 0; });
  ASSERT_EQ(phone::api_server_testing::requests_reading_body(), 1u);
  const std::string body = R"({"text":"привет"})";
  const std::string send = "POST /api/agents/h/send HTTP/1.1\r\n" + host_header() + "Authorization: Bearer " + token +
                           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<RawConnection> busy_ones;
  for (unsigned i = 0; i < phone::kMaxRequestsInFlight; ++i) {
    busy_ones.emplace_back(port_, kPhoneHost, client_address(i));
    ASSERT_TRUE(busy_ones.back().send(send));
  }
  // Each holds its place once its body is in; one that has reached the agent
  // has read its body, so the count no longer moves.
  wait_until([&] { return at_agent.load() >= phone::kMaxRequestsInFlight; }, 10s);
  ASSERT_EQ(phone::api_server_testing::requests_in_flight(), phone::kMaxRequestsInFlight);
  // Refused at once, not after one of the 32 ends (they wait for the agent).
  auto start = std::chrono::steady_clock::now();
  Reply busy = get("/api/agents");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"Слишком много одновременных запросов — попробуйте ещё раз"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The body that arrives now finds every place taken: the same answer.
  ASSERT_TRUE(late.send("en\":\"nothing\"}"));
  std::string late_answer = late.read(30s);
  EXPECT_EQ(RawConnection::status_of(late_answer), 503) << late_answer;
  EXPECT_NE(late_answer.find("Слишком много одновременных запросов"), std::string::npos) << late_answer;
  // They finish; the next request is taken.
  let_go();
  for (auto& c : busy_ones) EXPECT_EQ(RawConnection::status_of(c.read(60s)), 200);
  wait_until([] { return phone::api_server_testing::requests_in_flight() < phone::kMaxRequestsInFlight; }, 10s);
  EXPECT_EQ(get("/api/agents").status, 401);
}

// A client that sends its body slowly (here a byte every 2 s of an
// announced 200) waits without a place among the requests in flight, so 32
// of them keep no paired phone from its answer.
TEST_F(PhoneApi, SlowBodiesHoldNoPlaceOfTheRequestsInFlight) {
  std::string token = paired_token();
  std::string head = "POST /api/pair HTTP/1.1\r\n" + host_header() + "Content-Length: 200\r\n\r\n{";
  std::vector<RawConnection> slow;
  for (unsigned i = 0; i < phone::kMaxRequestsInFlight; ++i) {
    slow.emplace_back(port_, kPhoneHost, client_address(i));
    ASSERT_TRUE(slow.back().send(head));
  }
  BodyTrickle trickle(slow);
  for (int i = 0; i < 6000 && phone::api_server_testing::requests_reading_body() < phone::kMaxRequestsInFlight; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(phone::api_server_testing::requests_reading_body(), phone::kMaxRequestsInFlight);
  EXPECT_EQ(phone::api_server_testing::requests_in_flight(), 0u);
  Reply served = get("/api/agents", token);
  EXPECT_EQ(served.status, 200);
  // Answered while every slow body is still on its way: nothing waited for them.
  EXPECT_EQ(phone::api_server_testing::requests_reading_body(), phone::kMaxRequestsInFlight);
}

// One address that opens more connections than the server holds and
// trickles their bodies (a byte every 2 s of an announced 200) keeps only its
// own share: the rest are refused at once, and a phone on another address is
// answered while the held ones hang. Once they end, the address may connect
// again.
TEST_F(PhoneApi, OneAddressHoldsOnlyItsShareOfTheConnections) {
  const std::string attacker = "127.0.0.3";
  const std::string phone_address = "127.0.0.4";
  std::string token = paired_token();
  // Connections of earlier tests in this process have ended.
  ASSERT_TRUE(wait_until([] { return phone::api_server_testing::open_connections() == 0; }));
  // The held bodies stay on their way for the whole test, however slow the machine.
  phone::api_server_testing::set_read_limits(scaled(120s), scaled(120s));
  const int attempts = phone::kMaxOpenConnections + 8;
  const std::string head = "POST /api/pair HTTP/1.1\r\n" + host_header() + "Content-Length: 200\r\n\r\n{";
  std::vector<RawConnection> flood;
  for (int i = 0; i < attempts; ++i) {
    flood.emplace_back(port_, kPhoneHost, attacker);
    ASSERT_TRUE(flood.back().connected()) << i;
    flood.back().send(head);  // a connection refused already may not take it
  }
  BodyTrickle trickle(flood);
  // Every connection has been dealt with: it waits in its body, or it was
  // refused (its answer or its end is there to read).
  auto refused = [&] {
    int n = 0;
    for (const auto& c : flood) n += c.readable();
    return n;
  };
  auto held = [] { return static_cast<int>(phone::api_server_testing::requests_reading_body()); };
  ASSERT_TRUE(wait_until([&] { return held() + refused() == attempts; }, 30s, 20ms))
      << held() << " reading bodies, " << refused() << " refused";
  EXPECT_EQ(phone::api_server_testing::requests_reading_body(), phone::kMaxConnectionsPerPeer);
  EXPECT_EQ(phone::api_server_testing::open_connections(), static_cast<int>(phone::kMaxConnectionsPerPeer));

  // A phone on another address is answered while they hang.
  RawConnection phone_connection(port_, kPhoneHost, phone_address);
  ASSERT_TRUE(phone_connection.send("GET /api/agents HTTP/1.1\r\n" + host_header() + "Authorization: Bearer " + token +
                                    "\r\nConnection: close\r\n\r\n"));
  std::string answer = phone_connection.read(scaled(10s));
  EXPECT_EQ(RawConnection::status_of(answer), 200) << answer;
  EXPECT_EQ(phone::api_server_testing::requests_reading_body(), phone::kMaxConnectionsPerPeer);

  // Those beyond the share were closed at once, with the busy answer when
  // it came before the close; the held ones have had no answer at all.
  int closed_ones = 0, open_ones = 0;
  for (auto& c : flood) {
    if (!c.readable()) {
      ++open_ones;
      continue;
    }
    bool closed = false;
    std::string text = c.read(scaled(5s), &closed);
    EXPECT_TRUE(closed);
    if (!text.empty()) {
      EXPECT_EQ(RawConnection::status_of(text), 503) << text;
    }
    ++closed_ones;
  }
  EXPECT_EQ(open_ones, static_cast<int>(phone::kMaxConnectionsPerPeer));
  EXPECT_EQ(closed_ones, attempts - static_cast<int>(phone::kMaxConnectionsPerPeer));

  // Its places come back once its connections end.
  trickle.stop();
  flood.clear();
  ASSERT_TRUE(wait_until([] { return phone::api_server_testing::open_connections() == 0; }));
  RawConnection again(port_, kPhoneHost, attacker);
  ASSERT_TRUE(again.send("GET /api/agents HTTP/1.1\r\n" + host_header() + "Connection: close\r\n\r\n"));
  EXPECT_EQ(RawConnection::status_of(again.read(scaled(10s))), 401);
}

TEST_F(PhoneApi, FailedLoginsBlockTheirAddressForAMinute) {
  ASSERT_TRUE(phone::local_users_add("anna", "secret12"));
  json wrong = {{"login", "anna"}, {"password", "wrong-one"}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post("/api/login", wrong).error(), "Неверный логин или пароль");
  EXPECT_EQ(log_lines(home, "[api] неудачный вход по логину с 127.0.0.1").size(), 5u);
  Reply blocked = post("/api/login", {{"login", "anna"}, {"password", "secret12"}});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.error(), phone::kLoginThrottledText);
  // Another address is not affected.
  std::string body = R"({"login":"anna","password":"wrong-two"})";
  std::string request = "POST /api/login HTTP/1.1\r\n" + host_header() + "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  json other = raw({{"source", "127.0.0.3"}, {"send", {{{"data", request}}}}, {"read_timeout", 3}});
  EXPECT_EQ(other["responses"][0]["status"], 401);
  // A minute after the fifth failure the address may try again; the old
  // count is gone with its entry.
  phone::api_router_testing::shift_login_clock(61s);
  EXPECT_EQ(post("/api/login", wrong).status, 401);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/api/login", wrong).status, 401);
  EXPECT_EQ(phone::api_router_testing::login_entries(), 1u);  // 127.0.0.3 was dropped
  // A correct login clears the count.
  EXPECT_EQ(post("/api/login", {{"login", "anna"}, {"password", "secret12"}}).status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post("/api/login", wrong).status, 401);
  EXPECT_EQ(post("/api/login", {{"login", "anna"}, {"password", "secret12"}}).status, 200);
  phone::api_router_testing::shift_login_clock(-61s);
}

// The attempt is counted before its password is checked: sixteen wrong
// logins sent at the same moment get five passwords checked, the rest the
// throttle's answer, and so does a right one while the address is blocked.
TEST_F(PhoneApi, LoginsSentAtOnceGetAtMostFivePasswordsChecked) {
  ASSERT_TRUE(phone::local_users_add("anna", "secret12"));
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::future<int>> statuses;
  for (int i = 0; i < 16; ++i)
    statuses.push_back(std::async(std::launch::async, [this, started, i] {
      started.wait();
      return post("/api/login", {{"login", "anna"}, {"password", "wrong-" + std::to_string(i)}}).status;
    }));
  go.set_value();
  std::map<int, int> count;
  for (auto& s : statuses) ++count[s.get()];
  EXPECT_EQ(count, (std::map<int, int>{{401, 5}, {429, 11}}));
  EXPECT_EQ(log_lines(home, "[api] неудачный вход по логину с 127.0.0.1").size(), 5u);
  Reply right = post("/api/login", {{"login", "anna"}, {"password", "secret12"}});
  EXPECT_EQ(right.status, 429);
  EXPECT_EQ(right.error(), phone::kLoginThrottledText);
}

TEST_F(PhoneApi, SlowClientsCannotHoldTheServer) {
  std::string token = paired_token();
  // The trickling ones' header limit, with the machine's room, so that the
  // normal request is measured against it on a busy machine too.
  const auto header_limit = scaled(10s);
  phone::api_server_testing::set_read_limits(header_limit, scaled(30s));
  // 200 connections trickle their headers, a byte at a time.
  std::vector<RawConnection> slow;
  for (int i = 0; i < 200; ++i) {
    slow.emplace_back(port_, kPhoneHost, client_address(i));
    ASSERT_TRUE(slow.back().connected());
    ASSERT_TRUE(slow.back().send("GET /api/ag"));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    std::string more = "ents HTTP/1.1\r\nX: ";
    for (std::size_t k = 0; !done; ++k) {
      for (auto& c : slow) c.send(std::string(1, more[k % more.size()]));
      std::this_thread::sleep_for(50ms);
    }
  });
  // Answered long before the trickling ones run into their limit (how fast
  // is bench_phone_api's figure).
  auto start = std::chrono::steady_clock::now();
  Reply normal = get("/api/agents", token);
  auto took = std::chrono::steady_clock::now() - start;
  done = true;
  trickle.join();
  EXPECT_EQ(normal.status, 200);
  EXPECT_LT(took, header_limit * 8 / 10);

  // Headers and bodies that do not arrive in time end the connection.
  phone::api_server_testing::set_read_limits(400ms, 400ms);
  RawConnection headers(port_);
  ASSERT_TRUE(headers.send("GET /api/agents HTTP/1.1\r\n"));
  bool closed = false;
  std::string answer = headers.read(scaled(8s), &closed);
  EXPECT_TRUE(closed);  // well before the usual 10 s
  RawConnection body(port_);
  ASSERT_TRUE(body.send("POST /api/pair HTTP/1.1\r\n" + host_header() + "Content-Length: 50\r\n\r\n{\"to"));
  answer = body.read(scaled(8s), &closed);
  EXPECT_EQ(RawConnection::status_of(answer), 400);
  EXPECT_NE(answer.find("Не удалось прочитать тело запроса: время ожидания тела истекло"), std::string::npos) << answer;
  EXPECT_TRUE(closed);
  // Headers larger than any request of this API are refused.
  RawConnection huge(port_);
  huge.send("GET /api/agents HTTP/1.1\r\n" + host_header());
  for (int i = 0; i < 20; ++i) huge.send("X-Filler-" + std::to_string(i) + ": " + std::string(4000, 'f') + "\r\n");
  answer = huge.read(scaled(5s), &closed);
  EXPECT_EQ(RawConnection::status_of(answer), 400);
  EXPECT_TRUE(closed);
}

TEST_F(PhoneApi, OpenConnectionsAreCapped) {
  // Both ends of every connection live in this process: 512 of them pass
  // the 1024 descriptors an ordinary user's processes start with (root's
  // limit is higher). The hard limit allows more to anybody.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t wanted = 4 * phone::kMaxOpenConnections;
  if (files.rlim_cur < wanted && files.rlim_max > files.rlim_cur) {
    rlimit raised = files;
    raised.rlim_cur = std::min<rlim_t>(files.rlim_max, wanted);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  std::shared_ptr<void> limit_back(nullptr, [&](void*) { ::setrlimit(RLIMIT_NOFILE, &files); });
  std::vector<RawConnection> idle;
  for (int i = 0; i < phone::kMaxOpenConnections; ++i) {
    idle.emplace_back(port_, kPhoneHost, client_address(i));
    ASSERT_TRUE(idle.back().connected());
  }
  // The listener takes them all (each gets a thread) before the next comes.
  ASSERT_TRUE(wait_until([] { return phone::api_server_testing::open_connections() == phone::kMaxOpenConnections; }));
  RawConnection extra(port_);
  bool closed = false;
  std::string answer = extra.read(scaled(5s), &closed);
  EXPECT_EQ(RawConnection::status_of(answer), 503) << answer;
  EXPECT_TRUE(closed);
  idle.clear();
  // Closed ones free their places again.
  Reply r;
  for (int i = 0; i < 100 && r.status != 401; ++i) {
    std::this_thread::sleep_for(20ms);
    r = get("/api/agents");
  }
  EXPECT_EQ(r.status, 401);
}

}  // namespace
}  // namespace novra::test
