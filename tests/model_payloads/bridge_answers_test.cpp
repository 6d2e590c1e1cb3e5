// Agents, sub-agents and deletions built from bridge answers, with the agent
// pictures fetched from a loopback stand-in bridge into a private HOME.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "model/bridge_answers.hpp"
#include "support/bridge_env.hpp"

namespace novra::model {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using novra::test::FakeBridge;
using novra::test::FakeReply;
using namespace std::string_literals;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";
const std::string kJpeg = "\xff\xd8\xff\xe0jpeg-body";
const std::string kGif = "GIF89a-gif-body";
const std::string kWebp = "RIFF\x10\0\0\0WEBPVP8 "s;

FakeReply picture(const std::string& bytes, const std::string& type) {
  FakeReply r;
  r.body = bytes;
  r.content_type = type;
  return r;
}

class BridgeAgents : public novra::test::BridgeEnvTest {
 protected:
  std::string base() const { return bridge.base_url(); }
  std::optional<Agent> convert(const json& element, const std::vector<Agent>& local = {}) {
    return bridge_agent_from_json(element, base(), "tok-1", local);
  }
  fs::path avatars() const { return home.data_dir() / "avatars"; }
};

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
  EXPECT_TRUE(bridge.requests().empty());
}

TEST_F(BridgeAgents, ElementsWithoutAUsableIdAreDropped) {
  const json dropped[] = {json{{"id", ""}}, json{{"id", 5}}, json{{"name", "n"}}, json("x"), json::array(),
                          json(nullptr)};
  for (const json& e : dropped) EXPECT_FALSE(convert(e)) << e.dump();
  EXPECT_EQ(convert(json{{"id", " x "}})->id, " x ");  // not trimmed
}

TEST_F(BridgeAgents, WholeAnswersKeepTheirOrder) {
  json list = json::array({{{"id", "b"}}, {{"id", ""}}, {{"id", "a"}}, 5});
  auto ids = [](const std::vector<Agent>& agents) {
    std::string out;
    for (const Agent& a : agents) out += a.id;
    return out;
  };
  EXPECT_EQ(ids(bridge_agents_from_answer(list, base(), "t", {})), "ba");
  EXPECT_EQ(ids(bridge_agents_from_answer(json{{"agents", list}}, base(), "t", {})), "ba");
  EXPECT_EQ(ids(bridge_agents_from_answer(json{{"agents", {{"id", "x"}}}}, base(), "t", {})), "");
  EXPECT_EQ(ids(bridge_agents_from_answer(json("x"), base(), "t", {})), "");

  json log = {{"deleted", {{{"ts", "t2"}, {"role", "assistant"}}, {{"role", "user"}}, {{"ts", "t1"}}}}};
  EXPECT_EQ(remote_deletions_from_answer(log),
            (std::vector<RemoteDeletion>{{"agent", "t2"}, {"user", "t1"}}));
  EXPECT_TRUE(remote_deletions_from_answer(json{{"deleted", "x"}}).empty());
  EXPECT_TRUE(remote_deletions_from_answer(json::array()).empty());
}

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
  EXPECT_EQ(agent_color_for_id("a"), "#3ECF8E");
  EXPECT_EQ(agent_color_for_id(""), "#6C63FF");
  // Only the lowest bits decide, so a long id wraps without harm.
  EXPECT_EQ(agent_color_for_id(std::string(1000, '\xff')), AGENT_PALETTE[0]);
}

TEST_F(BridgeAgents, IdIsOneEncodedSegmentOfTheAgentUrl) {
  EXPECT_EQ(convert(json{{"id", "../admin?x=1#f"}})->connector.url,
            base() + "/api/agents/..%2Fadmin%3Fx%3D1%23f/send");
  EXPECT_EQ(convert(json{{"id", "агент 1"}})->connector.url,
            base() + "/api/agents/%D0%B0%D0%B3%D0%B5%D0%BD%D1%82%201/send");
}

TEST_F(BridgeAgents, DirectLocalAndSubagents) {
  json e = {{"id", "x"},
            {"directLocal", {{"uploadsDir", "/srv/up"}, {"hostHints", {"h1", "", 5, "h2"}}}},
            {"subagents", {{{"id", " s1 "}, {"name", "  "}}, {{"id", ""}}, "junk", {{"id", "s2"}, {"name", " N "},
                                                                                 {"description", " d "}}}}};
  Agent a = convert(e).value();
  ASSERT_TRUE(a.connector.directLocal);
  EXPECT_EQ(*a.connector.directLocal, (DirectLocal{"/srv/up", {"h1", "h2"}}));
  EXPECT_EQ(a.subagents, (std::vector<SubAgent>{{"s1", "s1", ""}, {"s2", "N", "d"}}));

  const json no_direct[] = {json{{"id", "x"}, {"directLocal", {{"uploadsDir", ""}}}},
                            json{{"id", "x"}, {"directLocal", "/srv"}},
                            json{{"id", "x"}, {"directLocal", {{"hostHints", json::array()}}}}};
  for (const json& n : no_direct) EXPECT_FALSE(convert(n)->connector.directLocal) << n.dump();
  EXPECT_EQ(convert(json{{"id", "x"}, {"directLocal", {{"uploadsDir", "/u"}, {"hostHints", "h"}}}})
                ->connector.directLocal->hostHints,
            std::vector<std::string>{});
}

TEST_F(BridgeAgents, PicturesAreStoredByTheirType) {
  bridge.route("GET", "/p.png", picture(kPng, "image/png"));
  bridge.route("GET", "/p.webp", picture(kWebp, "image/webp"));
  bridge.route("GET", "/p.gif", picture(kGif, "image/gif; charset=binary"));
  bridge.route("GET", "/p.bin", picture(kJpeg, "application/octet-stream"));
  const struct {
    const char* id;
    const char* avatar;
    const char* file;
    const std::string& bytes;
  } cases[] = {
      {"a b/c", "/p.png", "a_b_c-bridge.png", kPng},
      {"w", "/p.webp", "w-bridge.webp", kWebp},
      {"g", "/p.gif", "g-bridge.gif", kGif},
      {"j", "/p.bin", "j-bridge.jpg", kJpeg},
      {"../../etc/x", "/p.png", "______etc_x-bridge.png", kPng},
  };
  for (const auto& c : cases) {
    Agent a = convert(json{{"id", c.id}, {"avatar", c.avatar}}).value();
    fs::path expected = avatars() / c.file;
    EXPECT_EQ(a.avatarPath, expected.string()) << c.id;
    EXPECT_EQ(novra::test::read_file(expected), c.bytes) << c.id;
  }
  // Every picture request to the bridge carried the session token.
  for (const auto& r : bridge.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok-1") << r.path;
}

TEST_F(BridgeAgents, WhatIsNotAPictureIsNotStored) {
  FakeReply missing;
  missing.status = 404;
  missing.body = kPng;
  missing.content_type = "image/png";
  bridge.route("GET", "/html.png", picture("<html>login</html>", "image/png"));
  bridge.route("GET", "/empty.png", picture("", "image/png"));
  bridge.route("GET", "/missing.png", missing);
  bridge.route("GET", "/huge.png", picture(kPng + std::string(kMaxAvatarBytes, 'x'), "image/png"));
  bridge.route("GET", "/ok.png", picture(kPng, "image/png"));
  for (const char* path : {"/html.png", "/empty.png", "/missing.png", "/huge.png"}) {
    EXPECT_FALSE(convert(json{{"id", "x"}, {"avatar", path}})->avatarPath) << path;
  }
  EXPECT_FALSE(fs::exists(avatars() / "x-bridge.png"));
  // At exactly the limit a picture is still taken.
  bridge.route("GET", "/limit.png", picture(kPng + std::string(kMaxAvatarBytes - kPng.size(), 'x'), "image/png"));
  EXPECT_TRUE(convert(json{{"id", "x"}, {"avatar", "/limit.png"}})->avatarPath);
}

TEST_F(BridgeAgents, AvatarValuesAreResolvedNotGlued) {
  bridge.route("GET", "/a.png", picture(kPng, "image/png"));
  // The base URL's own path is not put in front of an absolute path.
  std::string with_path = base() + "/bridge";
  Agent a = bridge_agent_from_json(json{{"id", "x"}, {"avatar", "/a.png"}}, with_path, "tok-1", {}).value();
  EXPECT_TRUE(a.avatarPath);
  EXPECT_EQ(a.connector.url, with_path + "/api/agents/x/send");
  EXPECT_EQ(bridge.count("GET", "/a.png"), 1u);

  const char* refused[] = {"a.png", "//127.0.0.1:1/a.png", "/\\evil", "ftp://127.0.0.1/a.png", "javascript:x",
                           "http:/a.png", "https://", "httpx://h/a.png"};
  for (const char* r : refused) {
    EXPECT_FALSE(resolve_avatar_url(base(), r)) << r;
    EXPECT_FALSE(convert(json{{"id", "y"}, {"avatar", r}})->avatarPath) << r;
  }
  EXPECT_EQ(bridge.requests().size(), 1u);
  const struct {
    const char* b;
    const char* avatar;
    const char* url;
  } resolved[] = {
      {"https://b.example/base", "/x.png?s=1", "https://b.example/x.png?s=1"},
      {"https://b.example:8443", "/x.png", "https://b.example:8443/x.png"},
      {"https://b.example", "HTTPS://cdn.example/x.png", "HTTPS://cdn.example/x.png"},
      {"https://b.example", "http://cdn.example/x.png", "http://cdn.example/x.png"},
  };
  for (const auto& r : resolved) EXPECT_EQ(resolve_avatar_url(r.b, r.avatar), r.url) << r.avatar;
}

TEST_F(BridgeAgents, TheTokenStaysWithTheBridge) {
  FakeBridge other;
  other.route("GET", "/x.png", picture(kPng, "image/png"));
  FakeReply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", other.base_url() + "/x.png"}};
  redirect.body = "";
  bridge.route("GET", "/moved.png", redirect);

  Agent direct = convert(json{{"id", "d"}, {"avatar", other.base_url() + "/x.png"}}).value();
  Agent moved = convert(json{{"id", "m"}, {"avatar", "/moved.png"}}).value();
  EXPECT_TRUE(direct.avatarPath);
  EXPECT_TRUE(moved.avatarPath);
  ASSERT_EQ(other.count("GET", "/x.png"), 2u);
  for (const auto& r : other.requests()) EXPECT_EQ(r.header("authorization"), "");
  EXPECT_EQ(bridge.requests("GET", "/moved.png").at(0).header("authorization"), "Bearer tok-1");
}

TEST_F(BridgeAgents, LocalAgentKeepsItsPictureAndSettings) {
  bridge.route("GET", "/a.png", picture(kPng, "image/png"));
  fs::path kept = home.path() / "mine.png";
  novra::test::write_file(kept, "picture");
  Agent local;
  local.id = "x";
  local.avatarPath = kept.string();
  local.settings = {{"office", true}};
  local.unread = 4;
  local.apiBaseUrl = "https://api.example";
  local.apiKeyFile = "/k";
  Agent other_local = local;
  other_local.id = "y";

  Agent a = convert(json{{"id", "x"}, {"avatar", "/a.png"}}, {other_local, local}).value();
  EXPECT_EQ(a.avatarPath, kept.string());
  EXPECT_EQ(a.settings, local.settings);
  EXPECT_EQ(a.unread, 4u);
  EXPECT_EQ(a.apiBaseUrl, local.apiBaseUrl);
  EXPECT_EQ(a.apiKeyFile, local.apiKeyFile);
  EXPECT_EQ(bridge.count("GET", "/a.png"), 0u);

  fs::remove(kept);
  Agent again = convert(json{{"id", "x"}, {"avatar", "/a.png"}}, {local}).value();
  EXPECT_EQ(again.avatarPath, (avatars() / "x-bridge.png").string());
  EXPECT_EQ(again.settings, local.settings);
  EXPECT_EQ(again.unread, 4u);
  EXPECT_EQ(bridge.count("GET", "/a.png"), 1u);

  // No avatar given and the old file gone: no picture, settings still kept.
  Agent bare = convert(json{{"id", "x"}}, {local}).value();
  EXPECT_FALSE(bare.avatarPath);
  EXPECT_EQ(bare.apiKeyFile, "/k");
}

TEST_F(BridgeAgents, AnUnreachablePictureLeavesItUnset) {
  std::string gone = bridge.base_url();
  bridge.stop();
  EXPECT_FALSE(bridge_agent_from_json(json{{"id", "x"}, {"avatar", "/a.png"}}, gone, "t", {})->avatarPath);
}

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

TEST(BridgeAnswers, PictureSignatures) {
  const struct {
    std::string bytes;
    std::optional<std::string_view> kind;
  } cases[] = {
      {kPng, "png"}, {kJpeg, "jpg"}, {kGif, "gif"}, {"GIF87a", "gif"}, {kWebp, "webp"},
      {"RIFF\x10\0\0\0WAVE"s, std::nullopt}, {"\x89PNG", std::nullopt}, {"<svg/>", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(picture_kind(c.bytes), c.kind);
}

}  // namespace
}  // namespace novra::model
