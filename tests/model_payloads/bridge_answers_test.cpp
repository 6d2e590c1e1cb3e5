// Agents, sub-agents and deletions built from bridge answers; the picture
// comes from the caller's function.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/bridge_answers.hpp"

namespace novra::model {
namespace {

using nlohmann::json;

// What the picture function was asked.
struct PictureAsk {
  std::string id, avatar;
  std::optional<std::string> local_picture;
  bool operator==(const PictureAsk&) const = default;
};

// Fixture whose picture function records every call in asked and returns whatever answer holds, so
// a test can set the result first and then check the exact arguments that were passed.
class BridgeAgents : public ::testing::Test {
 protected:
  std::string base() const { return "https://bridge.test"; }
  // Wraps the converter with a fixed base URL and the token "tok-1"; local defaults to no known
  // agents, so nothing is carried over unless a test passes some.
  std::optional<Agent> convert(const json& element, const std::vector<Agent>& local = {}) {
    return bridge_agent_from_json(element, base(), "tok-1", local, picture);
  }
  // Each call to the picture function, in call order.
  std::vector<PictureAsk> asked;
  std::optional<std::string> answer;  // what the picture function gives
  // The lambda captures this, so each call reads answer and appends to asked as they stand at call
  // time, not as they were when the fixture was built.
  AgentPicture picture = [this](std::string_view id, std::string_view avatar,
                                const std::optional<std::string>& local_picture) {
    asked.push_back({std::string(id), std::string(avatar), local_picture});
    return answer;
  };
};

// An element with only an id fills every other field with its default and builds an "http"
// connector whose URL is base + "/api/agents/" + id + "/send" with the token. The picture function
// is asked once, with an empty avatar and no local picture.
TEST_F(BridgeAgents, BareElementTakesTheDefaults) {
  Agent a = convert(json{{"id", "x"}}).value();
  EXPECT_EQ(a.name, "Agent");
  EXPECT_EQ(a.avatarInitial, "A");
  EXPECT_EQ(a.role, "");
  EXPECT_EQ(a.model, "sonnet");
  EXPECT_EQ(a.status, "");
  EXPECT_EQ(a.connector,
            (Connector{"http", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       base() + "/api/agents/x/send", "tok-1", std::nullopt}));
  EXPECT_FALSE(a.avatarPath);
  EXPECT_TRUE(a.settings.empty());
  EXPECT_EQ(a.unread, 0u);
  EXPECT_FALSE(a.apiBaseUrl);
  EXPECT_FALSE(a.apiKeyFile);
  EXPECT_TRUE(a.subagents.empty());
  EXPECT_EQ(asked, (std::vector<PictureAsk>{{"x", "", std::nullopt}}));
}

// The id must be a non-empty JSON string inside an object. An empty string, a number, a missing
// key, a bare string, an array or null each give no agent.
TEST_F(BridgeAgents, ElementsWithoutAUsableIdAreDropped) {
  const json dropped[] = {json{{"id", ""}}, json{{"id", 5}}, json{{"name", "n"}}, json("x"), json::array(),
                          json(nullptr)};
  for (const json& e : dropped) EXPECT_FALSE(convert(e)) << e.dump();
  EXPECT_EQ(convert(json{{"id", " x "}})->id, " x ");  // not trimmed
}

// A bare array and an object's "agents" array are read the same way. Invalid elements (the empty
// id and the number 5) are skipped without stopping the rest, and an "agents" value that is not an
// array, or a top-level string, gives an empty list.
TEST_F(BridgeAgents, WholeAnswersKeepTheirOrder) {
  json list = json::array({{{"id", "b"}}, {{"id", ""}}, {{"id", "a"}}, 5});
  auto ids = [](const std::vector<Agent>& agents) {
    std::string out;
    for (const Agent& a : agents) out += a.id;
    return out;
  };
  EXPECT_EQ(ids(bridge_agents_from_answer(list, base(), "t", {}, picture)), "ba");
  EXPECT_EQ(ids(bridge_agents_from_answer(json{{"agents", list}}, base(), "t", {}, picture)), "ba");
  EXPECT_EQ(ids(bridge_agents_from_answer(json{{"agents", {{"id", "x"}}}}, base(), "t", {}, picture)), "");
  EXPECT_EQ(ids(bridge_agents_from_answer(json("x"), base(), "t", {}, picture)), "");

  // In "deleted", role "assistant" maps to "agent" and anything else, including no role, maps to
  // "user". An entry without "ts" is skipped, so three entries give two deletions.
  json log = {{"deleted", {{{"ts", "t2"}, {"role", "assistant"}}, {{"role", "user"}}, {{"ts", "t1"}}}}};
  EXPECT_EQ(remote_deletions_from_answer(log),
            (std::vector<RemoteDeletion>{{"agent", "t2"}, {"user", "t1"}}));
  EXPECT_TRUE(remote_deletions_from_answer(json{{"deleted", "x"}}).empty());
  EXPECT_TRUE(remote_deletions_from_answer(json::array()).empty());
}

// Each case checks name, initial and colour together. A non-string name falls back to "Agent", and
// an empty name stays empty but still gets "A". The initial is the upper case of the first letter,
// which for ß is the two letters SS.
TEST_F(BridgeAgents, NamesInitialsAndColours) {
  const struct {
    json element;
    const char* name;
    const char* initial;
    const char* color;
  } cases[] = {
      {{{"id", "a"}, {"name", ""}}, "", "A", "#3ECF8E"},
      {{{"id", "b"}, {"name", "émile"}}, "émile", "É", "#F59E0B"},
      {{{"id", "ab"}, {"name", "ßa"}}, "ßa", "SS", "#3ECF8E"},  // (97*31+98) % 8 = 1
      {{{"id", "c"}, {"name", 7}}, "Agent", "A", "#EF4444"},
      {{{"id", "d"}, {"name", "ёлка"}}, "ёлка", "Ё", "#3B82F6"},
  };
  for (const auto& c : cases) {
    Agent a = convert(c.element).value();
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.avatarInitial, c.initial) << c.element.dump();
    EXPECT_EQ(a.color, c.color) << c.element.dump();
  }
  // By the formula in the case comment, a one-character id picks index code % 8, so "a" gives 97 %
  // 8 = 1, the same slot as "ab".
  EXPECT_EQ(agent_color_for_id("a"), "#3ECF8E");
  EXPECT_EQ(agent_color_for_id(""), "#6C63FF");
  // Only the lowest bits decide, so a long id wraps without harm.
  EXPECT_EQ(agent_color_for_id(std::string(1000, '\xff')), AGENT_PALETTE[0]);
}

// Percent-encoding the whole id stops "/", "?", "=" and "#" from opening a new path level, a query
// or a fragment. Dots stay as they are, and non-ASCII text is encoded byte by byte from its UTF-8
// form.
TEST_F(BridgeAgents, IdIsOneEncodedSegmentOfTheAgentUrl) {
  EXPECT_EQ(convert(json{{"id", "../admin?x=1#f"}})->connector.url,
            base() + "/api/agents/..%2Fadmin%3Fx%3D1%23f/send");
  EXPECT_EQ(convert(json{{"id", "агент 1"}})->connector.url,
            base() + "/api/agents/%D0%B0%D0%B3%D0%B5%D0%BD%D1%82%201/send");
}

// directLocal keeps only its non-empty string host hints. The subagents list drops non-objects and
// entries without a usable id, trims ids, names and descriptions, and uses the id when the trimmed
// name is empty.
TEST_F(BridgeAgents, DirectLocalAndSubagents) {
  json e = {{"id", "x"},
            {"directLocal", {{"uploadsDir", "/srv/up"}, {"hostHints", {"h1", "", 5, "h2"}}}},
            {"subagents", {{{"id", " s1 "}, {"name", "  "}}, {{"id", ""}}, "junk", {{"id", "s2"}, {"name", " N "},
                                                                                 {"description", " d "}}}}};
  Agent a = convert(e).value();
  ASSERT_TRUE(a.connector.directLocal);
  EXPECT_EQ(*a.connector.directLocal, (DirectLocal{"/srv/up", {"h1", "h2"}}));
  EXPECT_EQ(a.subagents, (std::vector<SubAgent>{{"s1", "s1", ""}, {"s2", "N", "d"}}));

  // A directLocal is built only from an object with a non-empty "uploadsDir". A hostHints value
  // that is not an array gives an empty list rather than removing directLocal.
  const json no_direct[] = {json{{"id", "x"}, {"directLocal", {{"uploadsDir", ""}}}},
                            json{{"id", "x"}, {"directLocal", "/srv"}},
                            json{{"id", "x"}, {"directLocal", {{"hostHints", json::array()}}}}};
  for (const json& n : no_direct) EXPECT_FALSE(convert(n)->connector.directLocal) << n.dump();
  EXPECT_EQ(convert(json{{"id", "x"}, {"directLocal", {{"uploadsDir", "/u"}, {"hostHints", "h"}}}})
                ->connector.directLocal->hostHints,
            std::vector<std::string>{});
}

// The local agent is found by id, not by position (it comes second in the list), and its settings,
// unread count and API fields are copied onto the converted agent.
TEST_F(BridgeAgents, TheLocalAgentKeepsItsSettingsAndThePictureIsTheCallers) {
  Agent local;
  local.id = "x";
  local.avatarPath = "/pictures/mine.png";
  local.settings = {{"office", true}};
  local.unread = 4;
  local.apiBaseUrl = "https://api.example";
  local.apiKeyFile = "/k";
  Agent other_local = local;
  other_local.id = "y";
  other_local.avatarPath = "/pictures/other.png";

  // The picture function receives the element's avatar and the local agent's avatarPath, and its
  // answer replaces avatarPath outright. So once answer is reset, the agent has no picture even
  // though the local one had.
  answer = "/pictures/stored.png";
  Agent a = convert(json{{"id", "x"}, {"avatar", "/a.png"}}, {other_local, local}).value();
  EXPECT_EQ(a.avatarPath, "/pictures/stored.png");
  EXPECT_EQ(a.settings, local.settings);
  EXPECT_EQ(a.unread, 4u);
  EXPECT_EQ(a.apiBaseUrl, local.apiBaseUrl);
  EXPECT_EQ(a.apiKeyFile, local.apiKeyFile);
  // An "avatar" that is not text counts as none; without one the settings
  // are kept all the same.
  convert(json{{"id", "z"}, {"avatar", 5}});
  answer.reset();
  Agent bare = convert(json{{"id", "x"}}, {local}).value();
  EXPECT_FALSE(bare.avatarPath);
  EXPECT_EQ(bare.apiKeyFile, "/k");
  EXPECT_EQ(bare.unread, 4u);
  EXPECT_EQ(asked, (std::vector<PictureAsk>{{"x", "/a.png", "/pictures/mine.png"},
                                            {"z", "", std::nullopt},
                                            {"x", "", "/pictures/mine.png"}}));
  // Without a picture function there is no picture.
  EXPECT_FALSE(bridge_agent_from_json(json{{"id", "x"}, {"avatar", "/a.png"}}, base(), "t", {local}, {})->avatarPath);
}

// Sub-agent fields are also trimmed of Unicode spaces (no-break and em spaces). A non-string name
// falls back to the id and a non-string description to "". An entry is refused when its id is not
// a string or is empty once trimmed.
TEST(BridgeAnswers, SubagentsDeletionsAndQueries) {
  const struct {
    json e;
    std::optional<SubAgent> out;
  } subs[] = {
      {{{"id", " s1 "}, {"name", "   "}}, SubAgent{"s1", "s1", ""}},
      {{{"id", "s"}, {"name", "\u00a0Имя\u2003"}, {"description", " d "}}, SubAgent{"s", "Имя", "d"}},
      {{{"id", "s"}, {"name", 1}, {"description", 2}}, SubAgent{"s", "s", ""}},
      {{{"id", "  "}}, std::nullopt},
      {{{"id", 1}}, std::nullopt},
      {json::array({"s"}), std::nullopt},
  };
  for (const auto& c : subs) EXPECT_EQ(subagent_from_json(c.e), c.out) << c.e.dump();

  // Only "ts" is trimmed. The role must equal "assistant" exactly, so a different case or a
  // leading space yields "user".
  const struct {
    json e;
    std::optional<RemoteDeletion> out;
  } dels[] = {
      {{{"ts", " 2026-03-05T11:08:00Z "}, {"role", "assistant"}}, RemoteDeletion{"agent", "2026-03-05T11:08:00Z"}},
      {{{"ts", "t"}, {"role", "Assistant"}}, RemoteDeletion{"user", "t"}},
      {{{"ts", "t"}, {"role", " assistant"}}, RemoteDeletion{"user", "t"}},
      {{{"ts", "t"}}, RemoteDeletion{"user", "t"}},
      {{{"role", "assistant"}}, std::nullopt},
      {{{"ts", " "}}, std::nullopt},
      {{{"ts", 5}}, std::nullopt},
      {json("t"), std::nullopt},
  };
  for (const auto& c : dels) EXPECT_EQ(remote_deletion_from_json(c.e), c.out) << c.e.dump();

  EXPECT_EQ(find_query_start("https://b/h?limit=1&x=?"), 11u);
  EXPECT_EQ(find_query_start("https://b/h"), std::nullopt);
  EXPECT_EQ(find_query_start("?"), 0u);
}

}  // namespace
}  // namespace novra::model
