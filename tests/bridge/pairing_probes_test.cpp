// Pairing QR codes, the ping, /auth/me, the pending-clear reader.
#include <gtest/gtest.h>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_probes.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/pairing_qr.hpp"
#include "bridge/pending_clear.hpp"
#include "support/bridge_env.hpp"

namespace nb = novra::bridge;
namespace fs = std::filesystem;
using json = nlohmann::json;
using novra::test::FakeReply;

namespace {

class PairingQrTest : public novra::test::BridgeEnvTest {};

TEST_F(PairingQrTest, SessionPairingDrawsTheBridgesLink) {
  // Without a stored session the fixed no-session text comes back.
  EXPECT_EQ(nb::bridge_pairing_qr().error(), nb::kNoSessionText);
  // The stored base ends in a slash; the pairing request still sends the url without it.
  write_session(session_on(bridge.base_url() + "/", "s1"));
  bridge.route("POST", "/api/pairing", {.body = R"({"link":"novra://pair/abc"})"});
  auto r = nb::bridge_pairing_qr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["link"], "novra://pair/abc");
  // Fields the bridge left out come back as empty strings, while the QR image is drawn from the
  // link.
  EXPECT_EQ((*r)["code"], "");
  EXPECT_EQ((*r)["expiresAt"], "");
  EXPECT_FALSE((*r)["qrPngBase64"].get<std::string>().empty());
  auto req = bridge.requests("POST", "/api/pairing")[0];
  EXPECT_EQ(json::parse(req.body), (json{{"device", "desktop-qr"}, {"url", bridge.base_url()}}));
  EXPECT_EQ(req.header("authorization"), "Bearer s1");
}

TEST_F(PairingQrTest, SessionPairingFailures) {
  json own = session_on(bridge.base_url(), "s1", "owner", "novra");
  own["local"] = true;
  write_session(own);
  // A local session is refused before any request, as the pairing count of three below shows.
  EXPECT_EQ(nb::bridge_pairing_qr().error(), "Телефон подключается к этому компьютеру его QR, а не ссылкой входа окна");
  write_session(session_on(bridge.base_url(), "old"));
  // A 404 is read as a bridge without QR support.
  bridge.route("POST", "/api/pairing", {.status = 404});
  EXPECT_EQ(nb::bridge_pairing_qr().error(),
            "Мост не поддерживает QR-подключение — обновите мост или войдите на телефоне логином и паролем");
  bridge.route("POST", "/api/pairing", {.status = 403});
  // A 403 leads to one refresh and one retry, and the retry gets 403 again. Hence the expired
  // text, and three pairing requests in total, counting the one from the 404 call.
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"new"})"});
  EXPECT_EQ(nb::bridge_pairing_qr().error(), "Сессия истекла — войдите снова");
  EXPECT_EQ(bridge.count("POST", "/api/pairing"), 3u) << "exactly one more request after the renewal";
  bridge.route("POST", "/api/pairing", {.status = 500, .body = std::string(250, 'e'), .content_type = "text/plain"});
  // A 250-character error body is cut to 200 characters in the text.
  EXPECT_EQ(nb::bridge_pairing_qr().error(), "Ошибка моста (HTTP 500): " + std::string(200, 'e'));
  bridge.route("POST", "/api/pairing", {.body = R"({"code":"1"})"});
  // A 200 answer without link is refused too.
  EXPECT_EQ(nb::bridge_pairing_qr().error(), "Мост не вернул ссылку подключения");
}

TEST_F(PairingQrTest, ConnectQrFallsBackToBridgeJson) {
  // With neither a session nor bridge.json, the reasons from both paths are joined into one text.
  auto r = nb::create_bridge_connect_qr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Не удалось определить, чем подключаться к мосту. Вход по логину: Сессия не найдена — выполните вход. "
                       "Файл bridge.json: Мост не настроен: создайте " +
                           (home.data_dir() / "bridge.json").string() +
                           " с полями { url, key, name }. Пример — work/README.md (раздел bridge.json).");
  // A key of only spaces counts as missing.
  novra::test::write_file(home.data_dir() / "bridge.json", json{{"url", bridge.base_url() + "/ "}, {"key", "   "}}.dump());
  EXPECT_NE(nb::create_bridge_connect_qr().error().find("В bridge.json не задан key (ключ доступа тенанта)"), std::string::npos);
  // The key is trimmed before use, giving Bearer k below.
  novra::test::write_file(home.data_dir() / "bridge.json", json{{"url", bridge.base_url()}, {"key", " k "}}.dump());
  bridge.route("POST", "/api/pairing", {.body = R"({"link":"L","expiresAt":"2030"})"});
  auto ok = nb::create_bridge_connect_qr();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->starts_with(R"({"qrPngBase64":")"));
  // The result is a JSON string with qrPngBase64 first, followed by link and expiresAt as the
  // bridge sent them.
  EXPECT_TRUE(ok->ends_with(R"(","link":"L","expiresAt":"2030"})"));
  auto req = bridge.requests("POST", "/api/pairing")[0];
  // Unlike the session pairing, this request also carries name NOVRA.
  EXPECT_EQ(json::parse(req.body), (json{{"device", "desktop-qr"}, {"name", "NOVRA"}, {"url", bridge.base_url()}}));
  EXPECT_EQ(req.header("authorization"), "Bearer k");
  EXPECT_NE(log_text().find("выдан bridge-connect QR"), std::string::npos);
}

TEST_F(PairingQrTest, ConnectQrHasATimeOut) {
  write_session(session_on(bridge.base_url(), "s1"));
  // Here a 400-character body is cut to 300 characters, not 200, and advice about bridge.json is
  // appended.
  bridge.route("POST", "/api/pairing", {.status = 500, .body = std::string(400, 'e'), .content_type = "text/plain"});
  EXPECT_EQ(nb::create_bridge_connect_qr().error(),
            "Мост вернул ошибку 500: " + std::string(300, 'e') + ". Проверьте ключ в bridge.json и статус сервиса.");
}

class ProbesTest : public novra::test::BridgeEnvTest {};

TEST_F(ProbesTest, PingCountsAnyAnswerAndFailsOverOnAnEntrance) {
  // Ping takes its base from bridge.json, and even a 503 counts as an answer.
  novra::test::write_file(home.data_dir() / "bridge.json", json{{"url", bridge.base_url()}}.dump());
  bridge.route("GET", "/", {.status = 503});
  EXPECT_TRUE(nb::bridge_ping());
  bridge.stop();
  EXPECT_TRUE(nb::bridge_ping().error().starts_with("Не удалось подключиться к " + bridge.base_url()));

  auto& e = entrances();
  // Without bridge.json and with the main entrance down, the ping fails once but switches to the
  // healthy reserve.
  std::filesystem::remove(home.data_dir() / "bridge.json");
  e.main->stop();
  e.reserve->route("GET", "/healthz", {.body = "novra-bridge", .content_type = "text/plain"});
  EXPECT_FALSE(nb::bridge_ping());
  EXPECT_EQ(nb::active_entrance_index(), 1);
  EXPECT_TRUE(nb::bridge_ping()) << "the next ping goes to the reserve";
}

TEST_F(ProbesTest, AuthMeHandsTheAnswerOver) {
  EXPECT_EQ(nb::bridge_auth_me().error(), nb::kNoSessionText);
  write_session(session_on(bridge.base_url(), "s1"));
  bridge.route("GET", "/auth/me", {.status = 200, .body = R"({"login":"anna"})"});
  // The status and the parsed body are handed over unchanged.
  EXPECT_EQ(nb::bridge_auth_me().value(), (json{{"status", 200}, {"body", {{"login", "anna"}}}}));
}

class PendingClearTest : public novra::test::BridgeEnvTest {};

TEST_F(PendingClearTest, ReadsTheMarkOrNothing) {
  EXPECT_FALSE(nb::load_pending_clear("a1@t 1"));
  auto path = nb::pending_clear_path("a1@t 1").value();
  // '@' and spaces become underscores in the mark's file name.
  EXPECT_EQ(path.filename().string(), "a1_t_1.clearpending");
  // The mark is named exactly like the conversation's history file.
  EXPECT_EQ(nb::pending_clear_path("агент@тема 🚀").value().filename().string(), "агент_тема__.clearpending");
  // A file that is not valid JSON also reads as no mark.
  novra::test::write_file(path, "{");
  EXPECT_FALSE(nb::load_pending_clear("a1@t 1"));
  novra::test::write_file(path, R"({"agent":"a1","topic":"t 1","at":"2026-01-01T00:00:00.000Z"})");
  auto mark = nb::load_pending_clear("a1@t 1");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->agent, "a1");
  EXPECT_EQ(mark->topic.value_or(""), "t 1");
}

TEST(BatchRefusal, MatchesOnlyTheExactText) {
  // Only HTTP 400 with exactly this message matches; a trailing newline is tolerated, but another
  // status or an extra character is not.
  EXPECT_TRUE(nb::is_old_bridge_batch_refusal("Мост вернул ошибку (HTTP 400): Недопустимое имя или тип файла\n"));
  EXPECT_FALSE(nb::is_old_bridge_batch_refusal("Мост вернул ошибку (HTTP 404): Недопустимое имя или тип файла"));
  EXPECT_FALSE(nb::is_old_bridge_batch_refusal("Мост вернул ошибку (HTTP 400): Недопустимое имя или тип файла!"));
}

}  // namespace

namespace {

class FetchAgentsTest : public novra::test::BridgeEnvTest {
 protected:
  // Collects the id of each entry in list order.
  std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a["id"]);
    return out;
  }
};

TEST_F(FetchAgentsTest, MirrorsTheBridgeListAndKeepsHiredAgents) {
  write_session(session_on(bridge.base_url() + "/", "s1"));
  // One local agent and one zura~ agent are stored before the fetch.
  write_agents(json::array({novra::test::agent_entry("old", "local", std::nullopt, std::nullopt),
                            novra::test::agent_entry("zura~h~a1", "http", "https://zura.test/x", "z")}));
  // The entry without an id is dropped.
  bridge.route("GET", "/api/agents", {.body = R"({"agents":[{"id":"b2","name":"Борис"},{"name":"без id"},{"id":"a1"}]})"});
  auto r = nb::bridge_fetch_agents();
  ASSERT_TRUE(r) << r.error();
  json answered = json::parse(*r);
  EXPECT_EQ(ids(answered), (std::vector<std::string>{"b2", "a1"}));
  // Each bridge agent gets an http connector to <base>/api/agents/<id>/send with the session
  // token, and the stored base loses its trailing slash.
  EXPECT_EQ(answered[0]["connector"]["url"], bridge.base_url() + "/api/agents/b2/send");
  EXPECT_EQ(answered[0]["connector"]["token"], "s1");
  // The stored list is the bridge agents followed by the kept zura~ entry, and the old local agent
  // is gone.
  EXPECT_EQ(ids(read_agents()), (std::vector<std::string>{"b2", "a1", "zura~h~a1"}));

  bridge.route("GET", "/api/agents", {.body = R"({"agents":[]})"});
  ASSERT_TRUE(nb::bridge_fetch_agents());
  // An empty list removes every bridge agent but keeps the zura~ one.
  EXPECT_EQ(ids(read_agents()), (std::vector<std::string>{"zura~h~a1"}));
  bridge.route("GET", "/api/agents", {.body = R"({"list":[]})"});
  // An object without an agents array is refused.
  EXPECT_EQ(nb::bridge_fetch_agents().error(), "Мост вернул неожиданный формат (ожидался массив агентов)");
}

TEST_F(FetchAgentsTest, PicturesComeFromTheFileStoreNeighbour) {
  write_session(session_on(bridge.base_url() + "/", "s1"));
  json kept = novra::test::http_agent_entry("b2", bridge.base_url() + "/api/agents/b2/send", "s1");
  kept["avatarPath"] = "/pictures/b2.png";
  write_agents(json::array({kept}));
  // A bare array is accepted as well as the object form.
  bridge.route("GET", "/api/agents", {.body = R"([{"id":"b2","avatar":"/b2.png"},{"id":"a1"}])"});
  // Without the file store's hook no agent has a picture.
  auto bare = nb::bridge_fetch_agents();
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(json::parse(*bare)[0].contains("avatarPath"));

  std::vector<std::string> asked;
  nb::update_neighbours([&](nb::Neighbours& n) {
    // The hook is asked once per agent in list order with its id, avatar, stored picture, bridge
    // base and token; nullopt leaves that agent without a picture.
    n.agent_picture = [&](const nb::AgentPictureAsk& a) -> std::optional<std::string> {
      asked.push_back(std::string(a.agent_id) + "|" + std::string(a.avatar) + "|" + a.local_picture.value_or("-") +
                      "|" + std::string(a.bridge_base) + "|" + std::string(a.token));
      if (a.agent_id != "b2") return std::nullopt;
      return "/stored/b2.png";
    };
  });
  // The entry is stored again so the hook sees /pictures/b2.png as the local picture.
  write_agents(json::array({kept}));
  auto r = nb::bridge_fetch_agents();
  ASSERT_TRUE(r) << r.error();
  json answered = json::parse(*r);
  EXPECT_EQ(answered[0]["avatarPath"], "/stored/b2.png");
  EXPECT_FALSE(answered[1].contains("avatarPath"));
  EXPECT_EQ(asked, (std::vector<std::string>{"b2|/b2.png|/pictures/b2.png|" + bridge.base_url() + "|s1",
                                             "a1||-|" + bridge.base_url() + "|s1"}));
  // The path the hook returned is stored with the agent.
  EXPECT_EQ(read_agents()[0]["avatarPath"], "/stored/b2.png");
}

TEST_F(FetchAgentsTest, RefreshesOnceAfter403AndRefusesALateList) {
  write_session(session_on(bridge.base_url(), "old"));
  // Only the renewed token is let through, and any other request gets 403.
  bridge.handle("GET", "/api/agents", [](const novra::test::RecordedRequest& r) {
    return r.header("authorization") == "Bearer new" ? FakeReply{.body = R"([{"id":"a1"}])"} : FakeReply{.status = 403};
  });
  // A refused refresh ends in the expired-session text.
  bridge.route("POST", "/auth/refresh", {.status = 401});
  EXPECT_EQ(nb::bridge_fetch_agents().error(), "Сессия истекла — войдите снова");
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"new"})"});
  // With a working refresh the fetch retries once, and the connectors carry the new token.
  auto r = nb::bridge_fetch_agents();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::parse(*r)[0]["connector"]["token"], "new");

  write_agents(json::array());
  // The handler swaps the stored session for another person while the list is being answered.
  bridge.handle("GET", "/api/agents", [this](const novra::test::RecordedRequest&) {
    write_session(session_on(bridge.base_url(), "other", "boris"));
    return FakeReply{.body = R"([{"id":"a1"}])"};
  });
  EXPECT_EQ(nb::bridge_fetch_agents().error(), "Сессия сменилась — войдите снова");
  // The late list is not written, so the stored agents stay empty.
  EXPECT_EQ(read_agents(), json::array());
  EXPECT_NE(log_text().find("список агентов пришёл после выхода или смены человека — не сохраняю"), std::string::npos);
}

}  // namespace
