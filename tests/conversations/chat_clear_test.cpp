/*
 * Tests how a conversation is cleared against a fake bridge. clear_chat deletes the local history
 * and sync point, asks the bridge to delete its copy, and leaves a tombstone and a pending-clear
 * marker when the bridge does not confirm. retry_pending_clears and bridge_send_pending_clear
 * deliver those markers later. clear_history only forgets the local history, under the same lock a
 * turn holds while saving. An account change or a failed write stops a clear before it deletes
 * anything, and the checks look at the history directory through the fixture's has and
 * read_history helpers.
 */
#include "conversations/chat_clear.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "conversations/companion_files.hpp"
#include "fixture.hpp"
#include "shell/atomic_write.hpp"
#include "shell/device_id.hpp"
#include "turns/history.hpp"

namespace nc = novra::conversations;
using json = nlohmann::json;
using novra::test::FakeReply;
using novra::test::write_file;

namespace {

// History address of agent a1 on the fake bridge. bridge_history_url derives it from a1's .../send
// url, as HistoryAddressOfABridgeAgent checks.
constexpr const char* kHistory = "/api/agents/a1/history";

// Three agents: a1 is a bridge agent with token tok, open is a bridge agent with an empty token,
// and local1 is a local agent with no url.
class ChatClearTest : public novra::test::ConversationTest {
 protected:
  void SetUp() override {
    // The urls point at the fake bridge's base url, so DELETE requests for kHistory reach the
    // routes each test sets.
    write_agents(json::array({novra::test::http_agent_entry("a1", bridge.base_url() + "/api/agents/a1/send", "tok"),
                              novra::test::http_agent_entry("open", bridge.base_url() + "/api/agents/open/send", ""),
                              novra::test::agent_entry("local1", "local", std::nullopt, std::nullopt)}));
  }
  // Writes every companion file a conversation can have: history, sync point, tombstone, skip list
  // and pending-clear marker. A test can then see which of them a clear removes.
  void leftovers(const std::string& stem) {
    write_file(history_file(stem + ".json"), "[]");
    write_file(history_file(stem + ".sync"), "{}");
    write_file(history_file(stem + ".cleared"), "2020-01-01T00:00:00.000Z");
    write_file(history_file(stem + ".deleted"), "[]");
    write_file(history_file(stem + ".clearpending"), R"({"agent":"a1","at":"2020-01-01T00:00:00.000Z"})");
  }
  // json::parse throws on text that is not JSON, so a damaged marker fails the test.
  json marker(const std::string& stem) { return json::parse(read_history(stem + ".clearpending")); }
};

// Each way bridge_history_url can refuse an agent has its own error text: a url that does not end
// in /send, an http agent with no url, a local agent and an unknown id.
TEST_F(ChatClearTest, HistoryAddressOfABridgeAgent) {
  // A fixed host replaces the fake bridge here, so the derived address can be compared literally.
  write_agents(json::array({novra::test::http_agent_entry("a1", "http://b/api/agents/a1/send", "tok"),
                            novra::test::http_agent_entry("x", "http://b/api/agents/x", "tok"),
                            novra::test::agent_entry("nourl", "http", std::nullopt, std::nullopt),
                            novra::test::agent_entry("local1", "local", std::nullopt, std::nullopt)}));
  // The result carries the agent's token with the url, so the caller can authorise the DELETE with
  // it.
  auto a = nc::bridge_history_url("a1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->url, "http://b/api/agents/a1/history");
  EXPECT_EQ(a->token, "tok");
  EXPECT_EQ(nc::bridge_history_url("x").error(), "неподдерживаемый формат url агента");
  EXPECT_EQ(nc::bridge_history_url("nourl").error(), "у агента нет url коннектора");
  EXPECT_EQ(nc::bridge_history_url("local1").error(), "не мостовой агент");
  EXPECT_EQ(nc::bridge_history_url("zz").error(), "Агент 'zz' не найден");
}

// A clear that the bridge confirms with 200 removes all five companion files, not only the history
// and sync point.
TEST_F(ChatClearTest, ConfirmedClearLeavesNothingBehind) {
  // The stem a1_t_1 is the file name of agent a1 with topic "t 1", the space turned into an
  // underscore.
  leftovers("a1_t_1");
  bridge.route("DELETE", kHistory, {.body = "{}"});
  ASSERT_TRUE(nc::clear_chat("a1", "t 1"));
  for (const char* ending : {".json", ".sync", ".cleared", ".deleted", ".clearpending"})
    EXPECT_FALSE(has(std::string("a1_t_1") + ending)) << ending;
  auto r = bridge.requests("DELETE", kHistory).at(0);
  // The topic travels as a percent-encoded query parameter, the space as %20, and the DELETE has
  // an empty body.
  EXPECT_EQ(r.target, std::string(kHistory) + "?topic=t%201");
  EXPECT_EQ(r.header("authorization"), "Bearer tok");
  // The device header must carry whatever novra::device_id() gives on this machine.
  EXPECT_EQ(r.header("x-device-token"), novra::device_id().value_or("?"));
  EXPECT_EQ(r.body, "");
}

// A clear the bridge does not confirm still succeeds locally. The history and sync point go, and a
// tombstone plus a one-line marker remain for a later delivery; the marker holds the agent, the
// topic when one was given, and the clear time.
TEST_F(ChatClearTest, UnconfirmedClearLeavesTombstoneAndMarker) {
  // The local agent gets status 200 yet still leaves a marker, because there is no bridge to
  // confirm its clear. An empty topic maps to the bare stem a1 but is still written into the
  // marker as an empty topic.
  struct Case {
    const char* name;
    std::string agent;
    std::optional<std::string> topic;
    int status;  // 0: the bridge is not reachable
    std::string stem;
  } cases[] = {
      {"local agent", "local1", std::nullopt, 200, "local1"},
      {"bridge error", "a1", std::nullopt, 500, "a1"},
      {"empty topic", "a1", std::string(), 500, "a1"},
      {"no bridge", "a1", "t9", 0, "a1_t9"},
  };
  for (const auto& c : cases) {
    write_file(history_file(c.stem + ".json"), "[]");
    write_file(history_file(c.stem + ".sync"), "{}");
    // Status 0 sets no route: the agent list is rewritten to port 1 on the loopback address, so
    // the connection fails and the log names the bridge as unreachable.
    if (c.status) {
      bridge.route("DELETE", kHistory, {.status = c.status, .body = "{}"});
    } else {
      write_agents(json::array({novra::test::http_agent_entry("a1", "http://127.0.0.1:1/api/agents/a1/send", "tok")}));
    }
    // clear_chat answers success in every case, even though the bridge never confirmed.
    ASSERT_TRUE(nc::clear_chat(c.agent, c.topic)) << c.name;
    EXPECT_FALSE(has(c.stem + ".json")) << c.name;
    EXPECT_FALSE(has(c.stem + ".sync")) << c.name;
    json m = marker(c.stem);
    EXPECT_EQ(m["agent"], c.agent) << c.name;
    EXPECT_EQ(m.contains("topic"), c.topic.has_value()) << c.name;
    if (c.topic) {
      EXPECT_EQ(m["topic"], *c.topic) << c.name;
    }
    // The tombstone and the marker hold the same clear time.
    EXPECT_EQ(read_history(c.stem + ".cleared"), m["at"].get<std::string>()) << c.name;
    // 24 characters ending in Z is a UTC time with milliseconds, such as 2020-01-01T00:00:00.000Z:
    // 10 for the date, T, 12 for the time, Z.
    EXPECT_EQ(m["at"].get<std::string>().size(), 24u) << c.name;
    EXPECT_TRUE(m["at"].get<std::string>().ends_with("Z")) << c.name;
  }
  // Only the no-bridge case writes this line, which names the conversation as agent@topic.
  EXPECT_NE(log_text().find("clear_chat a1@t9: мост недоступен: "), std::string::npos);
  // Both the bridge-error case and the empty-topic case write a1.clearpending, the empty-topic
  // case last. Its marker is one line of JSON.
  EXPECT_EQ(read_history("a1.clearpending").find("\n"), std::string::npos) << "compact";
}

// bridge_delete_history answers a value, not an error, when the bridge refuses, here false. A 403
// with a token leads to one refresh through /auth/refresh and one retry with the new token; a 401
// with an empty token leads to no refresh.
TEST_F(ChatClearTest, RefusedTokenIsRefreshedOnceThenTheClearIsRefused) {
  // A stored session on the fake bridge gives the refresh a session to renew.
  write_session(session_on(bridge.base_url(), "tok"));
  bridge.route("POST", "/auth/refresh", {.body = R"({"sessionToken":"tok2"})"});
  bridge.route("DELETE", kHistory, {.status = 403, .body = "{}"});
  auto refused = nc::bridge_delete_history(bridge.base_url() + kHistory, "tok", std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 1u);
  // Two DELETEs go out: the first with tok, the retry with tok2 from the refresh answer. The
  // retry's 403 is final, with no second refresh.
  ASSERT_EQ(bridge.count("DELETE", kHistory), 2u);
  EXPECT_EQ(bridge.requests("DELETE", kHistory)[1].header("authorization"), "Bearer tok2");

  bridge.clear_requests();
  bridge.route("DELETE", kHistory, {.status = 401, .body = "{}"});
  // With an empty token no authorization header is sent, and a JSON body goes out with a JSON
  // content type.
  auto empty = nc::bridge_delete_history(bridge.base_url() + kHistory, "", json{{"x", 1}});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_EQ(bridge.count("POST", "/auth/refresh"), 0u);
  auto r = bridge.requests("DELETE", kHistory).at(0);
  EXPECT_EQ(r.header("authorization"), "") << "no token, no header";
  EXPECT_EQ(r.body, R"({"x":1})");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

// retry_pending_clears walks every .clearpending marker. A refused delivery keeps its marker; a
// confirmed one removes the marker, tombstone and skip list and logs since when it waited. Markers
// of agents that are not bridge agents stay, and unreadable markers stay and are logged on each
// pass.
TEST_F(ChatClearTest, PendingClearsAreDeliveredAtStartUp) {
  // The 500 leaves both clears unconfirmed, so each leaves a marker: a1_t1 and local1.
  bridge.route("DELETE", kHistory, {.status = 500, .body = "{}"});
  ASSERT_TRUE(nc::clear_chat("a1", "t1"));
  ASSERT_TRUE(nc::clear_chat("local1", std::nullopt));
  write_file(history_file("broken.clearpending"), "not json");
  // A skip list for a1@t1, so the confirmed delivery can be seen removing its .deleted file.
  ASSERT_TRUE(nc::add_to_skip_list("a1@t1", {"user", "x", std::nullopt}));

  bridge.clear_requests();
  // First pass: the bridge still answers 500. Exactly one DELETE goes out, for a1_t1; local1 and
  // the broken marker send none.
  nc::retry_pending_clears();
  EXPECT_EQ(bridge.count("DELETE", kHistory), 1u);
  EXPECT_TRUE(has("a1_t1.clearpending")) << "a refused delivery keeps the marker";

  bridge.route("DELETE", kHistory, {.body = "{}"});
  nc::retry_pending_clears();
  EXPECT_EQ(bridge.requests("DELETE", kHistory).back().target, std::string(kHistory) + "?topic=t1");
  EXPECT_FALSE(has("a1_t1.clearpending"));
  EXPECT_FALSE(has("a1_t1.cleared"));
  EXPECT_FALSE(has("a1_t1.deleted"));
  // The waited-since part quotes the marker's clear time, of which only its first two digits are
  // matched.
  EXPECT_NE(log_text().find("очистка a1@t1 досдана мосту (ждала с 20"), std::string::npos);
  EXPECT_TRUE(has("local1.clearpending")) << "a marker of an agent that is not a bridge agent stays";
  EXPECT_TRUE(has("broken.clearpending")) << "an unreadable marker is never deleted";
  std::string log = log_text();
  auto first = log.find("метка очистки broken.clearpending нечитаема");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("метка очистки broken.clearpending нечитаема", first + 1), std::string::npos)
      << "logged at every pass";
}

// A delivery made inside an operation that began before an account change sends nothing and keeps
// the marker.
TEST_F(ChatClearTest, AccountChangeStopsDeliveryAndKeepsTheMarker) {
  bridge.route("DELETE", kHistory, {.body = "{}"});
  write_file(history_file("a1.clearpending"), R"({"agent":"a1","at":"2020-01-01T00:00:00.000Z"})");
  // The scope stands for an operation begun under the current account. change_account then
  // advances the account counter, as a sign-in as another person does.
  novra::bridge::OperationScope scope;
  change_account();
  nc::bridge_send_pending_clear("a1");
  EXPECT_EQ(bridge.count("DELETE", kHistory), 0u);
  EXPECT_TRUE(has("a1.clearpending"));
  // Equality with a default Status means clear_chat succeeds while the stale scope is still open.
  EXPECT_EQ(nc::clear_chat("a1", std::nullopt), novra::Status{}) << "a new operation takes the new snapshot";
}

// A turn holds the history lock from reading the history to saving it with
// its reply; a clear in between waits for the save and then clears, instead
// of being written over with the old messages.
TEST_F(ChatClearTest, ClearHistoryWaitsForATurnThatIsSavingTheHistory) {
  write_file(history_file("a1.json"), R"([{"role":"user","text":"старое","ts":"2025-01-01 10:00"}])");
  // history_lock gives the per-agent lock that a turn holds from reading the history to saving it;
  // the test holds it as a turn would.
  auto lock = novra::turns::history_lock("a1");
  std::unique_lock held(*lock);
  // clear_history runs on another thread and has to block on that same lock.
  std::thread clearing([] { EXPECT_TRUE(nc::clear_history("a1")); });
  // Give the clear every chance to run ahead (it must not).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // While the lock is held, the turn saves its reply. If the clear had run first, this write would
  // recreate a1.json and the final check would fail.
  write_file(history_file("a1.json"), R"([{"role":"user","text":"старое","ts":"2025-01-01 10:00"},{"role":"agent","text":"ответ","ts":"2025-01-01 10:01"}])");
  held.unlock();
  clearing.join();
  EXPECT_FALSE(has("a1.json"));
}

// clear_history removes only the history and sync point of the bare agent key. The tombstone, skip
// list and marker stay, a topic's history stays, and no request reaches the bridge.
TEST_F(ChatClearTest, ClearHistoryForgetsOnlyTheAgentsOwnConversation) {
  leftovers("a1");
  write_file(history_file("a1_t1.json"), "[]");
  ASSERT_TRUE(nc::clear_history("a1"));
  EXPECT_FALSE(has("a1.json"));
  EXPECT_FALSE(has("a1.sync"));
  for (const char* kept : {"a1.cleared", "a1.deleted", "a1.clearpending", "a1_t1.json"}) EXPECT_TRUE(has(kept)) << kept;
  EXPECT_TRUE(bridge.requests().empty());
  // An agent with no files at all is still a success.
  ASSERT_TRUE(nc::clear_history("never-there"));
}

// A history that cannot be deleted makes clear_chat fail before any marks are written or the
// bridge is asked.
TEST_F(ChatClearTest, HistoryThatCannotBeDeletedIsAnError) {
  // A directory with content sits where the history file belongs, so deleting it fails, as the
  // assertions below require.
  std::filesystem::create_directories(history_file("a1.json") / "inner");
  write_file(history_file("a1.sync"), "{}");
  auto r = nc::clear_chat("a1", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Не удалось очистить историю: ")) << r.error();
  EXPECT_TRUE(has("a1.sync")) << "the sync point stays";
  EXPECT_FALSE(has("a1.cleared")) << "no marks for a clear that did not happen";
  EXPECT_FALSE(has("a1.clearpending"));
  EXPECT_TRUE(bridge.requests().empty());
}

// A full disk while the tombstone or the marker is written: the clear fails
// before anything is deleted, says so, and every file of the conversation,
// the marks of an earlier unconfirmed clear included, stays as it was.
TEST_F(ChatClearTest, FullDiskLeavesTheConversationUntouched) {
  namespace aw = novra::atomic_write_testing;
  // Marker left by an earlier unconfirmed clear; when it is present, a failed clear must leave it
  // byte for byte.
  const std::string kEarlier = R"({"agent":"a1","at":"2020-01-01T00:00:00.000Z"})";
  // full_for is matched as a substring of the file name handed to the hook. .cleared and
  // .clearpending each select only their own file.
  struct Case {
    const char* name;
    const char* full_for;  // the ending of the file whose write fails
    bool earlier_marks;
    const char* error;
  } cases[] = {
      {"tombstone", ".cleared", false, "Запись тумбстоуна очистки: Не удалось сохранить данные ("},
      {"marker", ".clearpending", false, "Запись метки очистки: Не удалось сохранить данные ("},
      {"marker after an earlier clear", ".clearpending", true, "Запись метки очистки: Не удалось сохранить данные ("},
  };
  for (const auto& c : cases) {
    const std::string kHistoryText = R"([{"role":"user","text":"сохранится","ts":"2026-01-02 03:04"}])";
    write_file(history_file("a1.json"), kHistoryText);
    write_file(history_file("a1.sync"), "{}");
    std::filesystem::remove(history_file("a1.cleared"));
    std::filesystem::remove(history_file("a1.clearpending"));
    if (c.earlier_marks) {
      write_file(history_file("a1.cleared"), "2020-01-01T00:00:00.000Z");
      write_file(history_file("a1.clearpending"), kEarlier);
    }
    bridge.route("DELETE", kHistory, {.body = "{}"});
    bridge.clear_requests();
    novra::Status r;
    {
      // Every write whose file name contains the ending, to a temporary file or in place, gets
      // ENOSPC. Any other operation gets 0 and proceeds.
      aw::ScopedHooks full([&](aw::FileOp op, const std::filesystem::path& p) {
        bool written = op == aw::FileOp::TempWrite || op == aw::FileOp::InPlaceWrite;
        return written && p.filename().string().find(c.full_for) != std::string::npos ? ENOSPC : 0;
      });
      // The hooks exist only inside this block, so the checks below run with normal writes.
      r = nc::clear_chat("a1", std::nullopt);
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    // The error text carries the system number of ENOSPC, 28.
    EXPECT_NE(r.error().find("(os error 28)"), std::string::npos) << r.error();
    EXPECT_EQ(read_history("a1.json"), kHistoryText) << c.name;
    EXPECT_TRUE(has("a1.sync")) << c.name;
    // No request reached the bridge, so the clear stopped before asking it.
    EXPECT_TRUE(bridge.requests().empty()) << c.name;
    if (c.earlier_marks) {
      EXPECT_EQ(read_history("a1.cleared"), "2020-01-01T00:00:00.000Z") << c.name;
      EXPECT_EQ(read_history("a1.clearpending"), kEarlier) << c.name;
    } else {
      EXPECT_FALSE(has("a1.cleared")) << c.name;
      EXPECT_FALSE(has("a1.clearpending")) << c.name;
    }
    // No temporary file from the failed atomic write is left in the history directory.
    for (const auto& e : std::filesystem::directory_iterator(history_file("a1.json").parent_path()))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << c.name << ": " << e.path();
  }
  // With room again the same clear goes through.
  ASSERT_TRUE(nc::clear_chat("a1", std::nullopt));
  // The hooks are gone and the bridge answers 200, so the history goes and the marker is dropped
  // as confirmed.
  EXPECT_FALSE(has("a1.json"));
  EXPECT_FALSE(has("a1.clearpending")) << "confirmed by the bridge";
}

}  // namespace
