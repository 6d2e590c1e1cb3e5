/*
 * Tests bridge_sync_topic_history, which mirrors one topic of a bridge agent into a local history
 * whose key is agent@topic and whose file is agent_topic. Topic reads carry a topic query and the
 * bridge session token instead of the agent's own token. They replace the local content with the
 * bridge's list, save a sync point, and later ask only for the tail after it. Non-bridge agents,
 * unknown agents and a missing session are refused before any request.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "conversations/history_sync.hpp"
#include "fixture.hpp"
#include "turns/history.hpp"

namespace nc = novra::conversations;
namespace nb = novra::bridge;
using json = nlohmann::json;
using novra::test::FakeReply;
using novra::test::RecordedRequest;
using novra::test::write_file;

namespace {

constexpr const char* kHistory = "/api/agents/a1/history";

class TopicSyncTest : public novra::test::ConversationTest {
 protected:
  // The session token stok and the agent token atok differ, so tests can tell which one a topic
  // request carries.
  void SetUp() override {
    write_session(session_on(bridge.base_url(), "stok"));
    write_agents(json::array({novra::test::http_agent_entry("a1", bridge.base_url() + "/api/agents/a1/send", "atok"),
                              novra::test::agent_entry("local1", "local", std::nullopt, std::nullopt)}));
  }
  std::vector<std::string> stored(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& m : novra::turns::load_history(key).value_or(std::vector<novra::model::Message>{}))
      out.push_back(m.role + ":" + m.text);
    return out;
  }
};

// The local-only entry is dropped, and the topic becomes exactly the bridge's list: assistant maps
// to agent, and the bridge's ts and kind are kept as serverTs and kind. The main-history summary
// line is not logged for topics.
TEST_F(TopicSyncTest, TopicHistoryBecomesACopyOfTheBridges) {
  write_file(history_file("a1_t1.json"),
             R"([{"role":"user","text":"local only","ts":"2026-01-01 00:00","attachments":[]}])");
  bridge.route("GET", kHistory,
               {.headers = {{"X-History-Seq", "5"}},
                .body = R"([{"role":"user","text":"q","ts":"T1"},{"role":"assistant","text":"a","ts":"T2","kind":"error"}])"});
  auto r = nc::bridge_sync_topic_history("a1", "t1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(stored("a1@t1"), (std::vector<std::string>{"user:q", "agent:a"}));
  auto history = *novra::turns::load_history("a1@t1");
  EXPECT_EQ(history[1].serverTs, "T2");
  EXPECT_EQ(history[1].kind, "error");
  auto req = bridge.requests("GET", kHistory).at(0);
  EXPECT_EQ(req.target, std::string(kHistory) + "?topic=t1");
  EXPECT_EQ(req.header("authorization"), "Bearer stok") << "topics go with the bridge session";
  EXPECT_EQ(read_history("a1_t1.sync"),
            R"({"seq":5,"clearedAt":"","src":")" + bridge.base_url() + kHistory + R"(?topic=t1"})");
  EXPECT_EQ(log_text().find("сверена"), std::string::npos);

  // The same content: no write, false.
  std::filesystem::remove(history_file("a1_t1.sync"));
  auto before = std::filesystem::last_write_time(history_file("a1_t1.json"));
  auto again = nc::bridge_sync_topic_history("a1", "t1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(std::filesystem::last_write_time(history_file("a1_t1.json")), before);
}

// An empty topic id still sends topic= and writes the main a1 history. A blank body and a JSON
// object both count as no entries, which empties the history to [].
TEST_F(TopicSyncTest, BlankAnswerEmptiesTheTopicAndEmptyTopicIdIsTheMainConversation) {
  write_file(history_file("a1.json"), R"([{"role":"user","text":"x","ts":"t","attachments":[]}])");
  bridge.route("GET", kHistory, {.body = "  \n"});
  auto r = nc::bridge_sync_topic_history("a1", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_history("a1.json"), "[]");
  EXPECT_EQ(bridge.requests("GET", kHistory).at(0).target, std::string(kHistory) + "?topic=");

  bridge.route("GET", kHistory, {.body = R"({"not":"a list"})"});
  write_file(history_file("a1_t2.json"), R"([{"role":"user","text":"x","ts":"t","attachments":[]}])");
  ASSERT_TRUE(nc::bridge_sync_topic_history("a1", "t2").value_or(false)) << "no entries: the topic is emptied";
  EXPECT_EQ(read_history("a1_t2.json"), "[]");
}

// With a point at seq 3 for the exact topic address, after=3 follows topic, the tail is appended
// to the stored entry, and the point moves to 4. A non-JSON tail fails with its own prefix, unlike
// the main sync's.
TEST_F(TopicSyncTest, IncrementalTopicTailAndItsErrors) {
  write_file(history_file("a1_t1.json"), R"([{"role":"user","text":"q","ts":"t","attachments":[],"serverTs":"T1"}])");
  std::string src = bridge.base_url() + kHistory + "?topic=t1";
  write_file(history_file("a1_t1.sync"), R"({"seq":3,"clearedAt":"","src":")" + src + R"("})");
  bridge.handle("GET", kHistory, [](const RecordedRequest& r) {
    return FakeReply{.headers = {{"X-History-Seq", "4"}, {"X-History-Incremental", "1"}},
                     .body = r.query.count("after") ? R"([{"role":"assistant","text":"a","ts":"T2"}])" : "[]"};
  });
  auto r = nc::bridge_sync_topic_history("a1", "t1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(bridge.requests("GET", kHistory).at(0).target, std::string(kHistory) + "?topic=t1&after=3");
  EXPECT_EQ(stored("a1@t1"), (std::vector<std::string>{"user:q", "agent:a"}));
  EXPECT_NE(log_text().find("тема a1@t1 дослана хвостом: 1 → 2"), std::string::npos);
  EXPECT_NE(read_history("a1_t1.sync").find(R"("seq":4)"), std::string::npos);

  bridge.route("GET", kHistory, {.headers = {{"X-History-Seq", "5"}, {"X-History-Incremental", "1"}}, .body = "<"});
  EXPECT_TRUE(nc::bridge_sync_topic_history("a1", "t1").error().starts_with("Мост вернул не-JSON: "));
}

// Checks each refusal's text, and that the history address receives no GET.
TEST_F(TopicSyncTest, RefusalsBeforeAnyRequest) {
  EXPECT_EQ(nc::bridge_sync_topic_history("local1", "t").error(), "Темы доступны только для агентов моста");
  EXPECT_EQ(nc::bridge_sync_topic_history("zz", "t").error(), "Агент 'zz' не найден");
  std::filesystem::remove(home.data_dir() / "session.json");
  EXPECT_EQ(nc::bridge_sync_topic_history("a1", "t").error(), "Сессия не найдена — выполните вход");
  EXPECT_TRUE(bridge.requests("GET", kHistory).empty());
}

// As in the main sync, an account change while the answer is on its way ends with
// kAccountChangedText, and no topic file is created.
TEST_F(TopicSyncTest, AccountChangeDuringTheReadWritesNothing) {
  bridge.handle("GET", kHistory, [this](const RecordedRequest&) {
    change_account();
    return FakeReply{.body = R"([{"role":"user","text":"q","ts":"T1"}])"};
  });
  EXPECT_EQ(nc::bridge_sync_topic_history("a1", "t1").error(), nb::kAccountChangedText);
  EXPECT_FALSE(has("a1_t1.json"));
}

}  // namespace
