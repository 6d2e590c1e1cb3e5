// Every door through which an answer from outside comes in, against peers
// that answer with 100,000 nested arrays: the bridge (its JSON calls, the
// status-body call, the office call), an agent server (the one-shot answer,
// the stream's "done" event, the upload's answer), the hire service's
// catalogue and the update manifest. Each such answer is refused like one
// that is not JSON, and the harness (the real core) lives on to answer the
// next call.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <thread>

#include "harness_process.hpp"
#include "model/json_reader.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_home.hpp"
#include "support/update_rig.hpp"

using nlohmann::json;
using novra::test::FakeBridge;
using novra::test::FakeReply;
using novra::test::HarnessProcess;
using namespace std::chrono_literals;

namespace {

// 100,000 '[' followed by as many ']' form one well-formed array nested 100,000 deep, 200,000
// characters long. Any refusal can therefore only come from its depth.
const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');
// Answers that are fine at their top, with the deep value further in.
const std::string kDeepReply = R"({"reply":"ok","x":)" + kDeep + "}";
// The manifest's top-level fields look usable. Only "x" is deep, so a reader has to get past valid
// fields before it reaches it.
const std::string kDeepManifest =
    R"({"version":"99.0.0","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64-tar.gz":)"
    R"({"url":"https://example.invalid/p.tar.gz","signature":"c2ln"}},"x":)" + kDeep + "}";

// The sign-in answer carries a session token at its top and the deep value as its tenant.
const std::string kDeepSignIn = R"({"sessionToken":"x","tenant":)" + kDeep + "}";

// The strict reader's words for a text: what a refused answer reports.
std::string reader_error(const std::string& text) { return novra::model::parse_json(text).error(); }

// Two fakes are set up. bridge is plain HTTP and is named by the session and the agent. named is a
// TLS server that the update and hire-service host names are mapped onto.
class DeepAnswers : public novra::test::TempHomeTest {
 protected:
  void SetUp() override {
    // The hire service and the update addresses are https names of their
    // own: one loopback server answers under all of them.
    std::filesystem::create_directories(home.path() / "tls");
    std::vector<std::string> names = novra::test::update_hosts();
    names.push_back("zura.novra.app");
    named = std::make_unique<FakeBridge>(
        FakeBridge::Options{.tls = true, .tls_names = names, .tls_dir = (home.path() / "tls").string()});
    std::string map;
    for (const auto& n : names) map += (map.empty() ? "" : ",") + n + ":443:127.0.0.1:" + std::to_string(named->port());
    setenv("NOVRA_TEST_MAP_HOST", map.c_str(), 1);
    setenv("NOVRA_TEST_EXTRA_CA", named->ca_file().c_str(), 1);

    // The session points bridge calls at the plain fake, so the bridge rows below reach its
    // routes.
    novra::test::write_file(home.data_dir() / "session.json",
                            json{{"bridgeUrl", bridge.base_url()}, {"sessionToken", "s1"}, {"login", "anna"}}.dump(2));
    // One agent, "h", whose http connector posts to the fake bridge. send_message and chat_stream
    // for "h" go there, and so does the upload.
    json agent = {{"id", "h"}, {"name", "H"}, {"role", ""}, {"model", ""}, {"status", ""}, {"avatarInitial", ""},
                  {"color", ""}, {"connector", {{"kind", "http"}, {"url", bridge.base_url() + "/agent/send"},
                                                {"token", "t"}}}};
    novra::test::write_file(home.data_dir() / "agents.json", json::array({agent}).dump(2));
    // This is the file the upload row attaches.
    novra::test::write_file(home.data_dir() / "files" / "a.txt", "file");
  }
  // The variables are removed so they do not carry over into other tests in this process.
  void TearDown() override {
    unsetenv("NOVRA_TEST_MAP_HOST");
    unsetenv("NOVRA_TEST_EXTRA_CA");
  }

  FakeBridge bridge;
  std::unique_ptr<FakeBridge> named;
};

TEST_F(DeepAnswers, EveryOutsideReaderRefusesThemAndTheProcessLives) {
  const FakeReply deep{.status = 200, .body = kDeep};
  // All ten GET routes answer with the bare deep array and status 200.
  for (const char* path : {"/api/dashboard", "/api/activity", "/api/brand", "/api/prefs", "/auth/me", "/api/unread",
                           "/api/rentals", "/api/employees", "/api/consent", "/api/office/mail"})
    bridge.route("GET", path, deep);
  bridge.route("POST", "/agent/send", {.status = 200, .body = kDeepReply});
  bridge.route("POST", "/agent/interrupt", {.status = 200, .body = R"({"interrupted":)" + kDeep + "}"});
  bridge.route("POST", "/auth/login", {.status = 200, .body = kDeepSignIn});
  // The same sign-in route is on both fakes: bridge_login is sent to the plain bridge by its url
  // argument, and the hire-service sign-in goes to the named one.
  named->route("POST", "/auth/login", {.status = 200, .body = kDeepSignIn});
  bridge.route("POST", "/agent/upload", {.status = 200, .body = kDeepReply});
  // The stream sends one "done" event whose data is the deep array.
  bridge.route("POST", "/agent/stream",
               {.content_type = "text/event-stream", .stream = {{"event: done\ndata: " + kDeep + "\n\n"}}});
  named->route("GET", "/api/agent-templates", deep);
  named->route("GET", novra::test::UpdateServer::kFirstPath, {.status = 200, .body = kDeepManifest});
  named->route("GET", novra::test::UpdateServer::kSecondPath, {.status = 200, .body = kDeepManifest});

  HarnessProcess h({"--serve", "0", "--test-commands"});
  auto first = h.next_line();
  ASSERT_TRUE(first);
  std::smatch m;
  // The first stdout line must be the URL: group 1 is the port, and group 2 is the token of 32 hex
  // digits.
  ASSERT_TRUE(std::regex_match(*first, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))")))
      << *first;
  httplib::Client client("127.0.0.1", std::stoi(m[1]));
  client.set_read_timeout(120, 0);
  const httplib::Headers auth = {{"X-Harness-Token", m[2]}};
  // A transport failure becomes {"transport":...}, and a body that is not JSON becomes a discarded
  // value instead of an exception. Either way, it shows up in the EXPECT_EQ message.
  auto call = [&](const std::string& cmd, const json& args) -> json {
    auto r = client.Post("/__ipc/" + cmd, auth, args.dump(), "application/json");
    if (!r) return json{{"transport", httplib::to_string(r.error())}};
    return json::parse(r->body, nullptr, false);
  };

  // The expectation is built from the reader's own error text, so it follows the reader's wording.
  const std::string bridge_refusal = "Мост вернул не-JSON: " + reader_error(kDeep);
  const struct {
    const char* door;
    std::string cmd;
    json args;
    json answer;
  } rows[] = {
      {"bridge JSON call", "bridge_dashboard", json::object(), {{"err", bridge_refusal}}},
      {"bridge JSON call", "bridge_activity", {{"limit", 10}, {"hours", 24}}, {{"err", bridge_refusal}}},
      {"bridge JSON call", "bridge_brand_get", json::object(), {{"err", bridge_refusal}}},
      {"bridge JSON call", "bridge_get_prefs", json::object(), {{"err", bridge_refusal}}},
      {"bridge JSON call", "bridge_unread", json::object(), {{"err", bridge_refusal}}},
      {"bridge JSON call", "bridge_rentals", json::object(), {{"err", bridge_refusal}}},

      {"bridge JSON call", "bridge_consent_status", json::object(), {{"err", bridge_refusal}}},
      // The status-body and office calls give an unreadable body as none.
      {"status-body call", "bridge_auth_me", json::object(), {{"ok", {{"body", json::object()}, {"status", 200}}}}},
      {"status-body call", "bridge_employees_list", json::object(),
       {{"ok", {{"body", json::object()}, {"status", 200}}}}},
      {"office call", "office_call", {{"method", "GET"}, {"path", "/api/office/mail"}},
       {{"ok", {{"badBody", true}, {"body", json::object()}, {"status", 200}}}}},
      {"hire catalogue", "zura_catalog", json::object(), {{"err", "Каталог ZURA сейчас недоступен"}}},
      {"agent server answer", "send_message", {{"agentId", "h"}, {"text", "привет"}},
       {{"err", "Агент вернул не-JSON ответ: " + reader_error(kDeepReply)}}},
      {"agent server upload", "send_message",
       {{"agentId", "h"},
        {"text", "файл"},
        {"attachments", json::array({{{"kind", "document"}, {"path", (home.data_dir() / "files" / "a.txt").string()},
                                      {"name", "a.txt"}, {"mime", "text/plain"}}})}},
       {{"err", "Мост вернул не-JSON ответ на upload: " + reader_error(kDeepReply)}}},
      {"agent server interrupt", "interrupt_agent_turn", {{"agentId", "h"}},
       {{"ok", {{"message", "Остановка недоступна: обновите сервер."}, {"status", "unsupported"}}}}},
      {"bridge sign-in", "bridge_login", {{"login", "anna"}, {"password", "pw"}, {"url", bridge.base_url()}},
       {{"err", "Мост вернул не-JSON ответ: " + reader_error(kDeepSignIn)}}},
      {"hire service sign-in", "zura_login", {{"login", "boss"}, {"password", "pw"}},
       {{"err", "ZURA сейчас не отвечает. Попробуйте позже."}}},
      {"update manifest", "plugin:updater|check", json::object(), {{"err", "манифест обновления не читается"}}},
  };
  // All rows run against one process, so each row after the first also shows that the process
  // outlived the row before it.
  for (const auto& row : rows) {
    EXPECT_EQ(call(row.cmd, row.args), row.answer) << row.door << ": " << row.cmd;
  }

  // The stream's "done" event: the turn ends, as with a "done" that is no
  // JSON, and the window hears of it.
  json started = call("chat_stream", {{"agentId", "h"}, {"text", "поток"}, {"reqId", "deep-1"}});
  // chat_stream answers at once with the reqId. The outcome comes later as a chat-done event
  // printed on stdout.
  EXPECT_EQ(started, json({{"ok", "deep-1"}}));
  json done;
  // Stdout lines are read half a second at a time for up to 120 s. Lines that are not JSON
  // objects, and other events, are skipped.
  for (auto until = std::chrono::steady_clock::now() + 120s; done.is_null() && std::chrono::steady_clock::now() < until;) {
    auto line = h.next_line(500ms);
    if (!line) continue;
    json e = json::parse(*line, nullptr, false);
    if (e.is_object() && e.value("event", "") == "chat-done" && e["payload"].value("reqId", "") == "deep-1")
      done = e["payload"];
  }
  ASSERT_FALSE(done.is_null()) << "no chat-done for the stream";
  // The turn must end as an error, with the same text as a stream that never sent "done".
  EXPECT_EQ(done["isError"], true) << done;
  EXPECT_EQ(done["fullText"], "Поток завершился без финального события (done)") << done;

  // Still serving.
  EXPECT_EQ(call("bridge_live_unsubscribe", json::object()), json({{"ok", nullptr}}));
  // Closing stdin ends serve mode, and the process must then exit with code 0.
  h.close_stdin();
  EXPECT_EQ(h.wait_exit(60s), 0);
}

}  // namespace
