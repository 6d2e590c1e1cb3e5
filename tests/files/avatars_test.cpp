// Agent pictures: the file in avatars/, the agent's avatarPath, and the
// bridge told about it for agents of a bridge (a loopback fake bridge).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "files/avatars.hpp"
#include "files/base64.hpp"
#include "support/bridge_env.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace novra;
using novra::test::read_file;
using novra::test::write_file;

namespace {

// Tests the avatar calls against a real home and a loopback bridge from BridgeEnvTest. The helpers
// read the agent list and the avatars folder back, so every check is about what the calls left on
// disk.
class Avatars : public novra::test::BridgeEnvTest {
 protected:
  fs::path avatars() const { return home.data_dir() / "avatars"; }
  std::string send_url(const std::string& id) const { return bridge.base_url() + "/api/agents/" + id + "/send"; }
  // The files of avatars/, by name.
  std::set<std::string> picture_files() const {
    std::set<std::string> out;
    // A missing folder counts as holding no pictures, so the refusal test can expect an empty set
    // before any picture was ever stored.
    if (!fs::exists(avatars())) return out;
    for (const auto& e : fs::directory_iterator(avatars())) out.insert(e.path().filename().string());
    return out;
  }
  json agent(const std::string& id) {
    for (const auto& a : read_agents())
      if (a["id"] == id) return a;
    // A JSON null for an unknown id, so contains("avatarPath") on it is false.
    return nullptr;
  }
};

std::string b64(const std::string& bytes) { return files::base64_encode(bytes); }

}  // namespace

// All cases must fail, and the checks after the loop prove that none of them wrote a file or set
// avatarPath. Refusing happens before anything is touched.
TEST_F(Avatars, RefusesBadPicturesBeforeTouchingAnything) {
  write_agents(json::array({novra::test::agent_entry("a1", "local", std::nullopt, std::nullopt)}));
  struct Case {
    std::string filename, data, error;
  } cases[] = {
      {"photo.bmp", b64("x"), "Неподдерживаемый формат 'bmp'. Разрешены: PNG, JPG, WEBP, GIF"},
      {"photo", b64("x"), "Неподдерживаемый формат ''. Разрешены: PNG, JPG, WEBP, GIF"},
      {"photo.png", "eA", "Не удалось декодировать base64: "},
      {"photo.png", "", "Пустой файл аватара"},
      {"photo.png", "data:image/png;base64,", "Пустой файл аватара"},
      {"photo.png", b64(std::string(files::kAvatarSizeLimit + 1, 'p')), "Файл аватара слишком большой (>8 МБ)"},
  };
  for (const auto& c : cases) {
    auto got = files::set_agent_avatar("a1", c.filename, c.data);
    ASSERT_FALSE(got) << c.filename;
    // Only the prefix is compared, because the decode error appends the decoder's own detail.
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
  }
  EXPECT_TRUE(picture_files().empty());
  EXPECT_FALSE(agent("a1").contains("avatarPath"));
}

TEST_F(Avatars, OnePictureFilePerAgentNamedByItsKey) {
  // The ids are chosen to check file naming: per the expectations below, "agent.1" becomes
  // "agent_1" and "zura~t~x/y" becomes "zura_t_x_y".
  write_agents(json::array({novra::test::agent_entry("agent.1", "local", std::nullopt, std::nullopt),
                            novra::test::agent_entry("zura~t~x/y", "local", std::nullopt, std::nullopt)}));
  auto first = files::set_agent_avatar("agent.1", "me.jpg", b64("jpeg bytes"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(picture_files(), (std::set<std::string>{"agent_1.jpg"}));

  // An upper-case extension is stored lower-cased; the earlier file goes.
  std::string exact(files::kAvatarSizeLimit, 'q');
  // The data URL prefix is stripped before decoding, as the byte-exact comparison two lines down
  // shows.
  auto second = files::set_agent_avatar("agent.1", "photo.JPEG", "data:image/jpeg;base64," + b64(exact));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(picture_files(), (std::set<std::string>{"agent_1.jpeg"}));
  EXPECT_EQ(read_file(avatars() / "agent_1.jpeg"), exact);

  auto third = files::set_agent_avatar("agent.1", "p.png", b64("png"));
  ASSERT_TRUE(third);
  EXPECT_EQ(picture_files(), (std::set<std::string>{"agent_1.png"}));
  EXPECT_EQ(agent("agent.1")["avatarPath"], (avatars() / "agent_1.png").string());
  // The answer is the whole list after the change.
  ASSERT_EQ(third->size(), 2u);
  EXPECT_EQ((*third)[0].avatarPath, (avatars() / "agent_1.png").string());

  ASSERT_TRUE(files::set_agent_avatar("zura~t~x/y", "p.gif", b64("gif")));
  EXPECT_TRUE(picture_files().contains("zura_t_x_y.gif"));

  auto removed = files::remove_agent_avatar("agent.1");
  ASSERT_TRUE(removed) << removed.error();
  // The returned list already lacks the path, and the stored list agrees.
  EXPECT_FALSE((*removed)[0].avatarPath);
  EXPECT_FALSE(agent("agent.1").contains("avatarPath"));
  // Only the removed agent's file goes; the other agent's picture stays.
  EXPECT_EQ(picture_files(), (std::set<std::string>{"zura_t_x_y.gif"}));
  // Local agents never reach the bridge.
  EXPECT_TRUE(bridge.requests().empty());
}

TEST_F(Avatars, UnknownAgentsLeaveNoFileBehind) {
  write_agents(json::array({novra::test::agent_entry("a1", "local", std::nullopt, std::nullopt)}));
  ASSERT_TRUE(files::set_agent_avatar("a1", "old.webp", b64("old")));
  // The unknown-agent check happens before any write: no "ghost" file appears, and a1's existing
  // picture is untouched.
  auto got = files::set_agent_avatar("ghost", "p.png", b64("png"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Агент 'ghost' не найден");
  EXPECT_EQ(files::remove_agent_avatar("ghost").error(), "Агент 'ghost' не найден");
  EXPECT_EQ(picture_files(), (std::set<std::string>{"a1.webp"}));
}

TEST_F(Avatars, AFailedAgentListKeepsThePreviousPicture) {
  write_agents(json::array({novra::test::agent_entry("a1", "local", std::nullopt, std::nullopt)}));
  ASSERT_TRUE(files::set_agent_avatar("a1", "old.jpg", b64("old")));
  // Corrupting the list after a successful set checks that a list that cannot be parsed stops the
  // change before the old file is replaced.
  write_file(home.data_dir() / "agents.json", "not json");
  auto got = files::set_agent_avatar("a1", "new.png", b64("new"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Не удалось разобрать agents.json: ")) << got.error();
  EXPECT_EQ(picture_files(), (std::set<std::string>{"a1.jpg"}));
  EXPECT_EQ(read_file(avatars() / "a1.jpg"), "old");
}

TEST_F(Avatars, RemovingNeverDeletesFilesOutsideThePictureFolder) {
  auto entry = novra::test::agent_entry("a1", "local", std::nullopt, std::nullopt);
  // The path points outside avatars/. Removing still clears the field but must leave the file
  // there.
  entry["avatarPath"] = (home.path() / "precious.txt").string();
  write_file(home.path() / "precious.txt", "keep me");
  write_agents(json::array({entry}));
  ASSERT_TRUE(files::remove_agent_avatar("a1"));
  EXPECT_EQ(read_file(home.path() / "precious.txt"), "keep me");
  EXPECT_FALSE(agent("a1").contains("avatarPath"));

  // A picture the bridge gave (another name inside avatars/) is removed.
  write_file(avatars() / "a1-bridge.png", "p");
  entry["avatarPath"] = (avatars() / "a1-bridge.png").string();
  write_agents(json::array({entry}));
  ASSERT_TRUE(files::remove_agent_avatar("a1"));
  EXPECT_FALSE(fs::exists(avatars() / "a1-bridge.png"));
}

TEST_F(Avatars, BridgeAgentsSendAndRemoveTheirPictureAtTheBridge) {
  write_session(session_on(bridge.base_url(), "s1"));
  write_agents(json::array({novra::test::http_agent_entry("b1", send_url("b1"), "s1")}));
  bridge.route("POST", "/api/agents/b1/avatar", {.status = 200, .body = R"({"ok":true})"});
  bridge.route("DELETE", "/api/agents/b1/avatar", {.status = 204, .body = ""});

  // The mixed-case name checks that the bridge receives the filename as given ("Me.PNG") and the
  // base64 without its data URL prefix.
  ASSERT_TRUE(files::set_agent_avatar("b1", "Me.PNG", "data:image/png;base64," + b64("png bytes")));
  auto posts = bridge.requests("POST", "/api/agents/b1/avatar");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, json({{"contentBase64", b64("png bytes")}, {"filename", "Me.PNG"}}).dump());
  // The bearer token is the session id that the agent entry names.
  EXPECT_EQ(posts[0].header("authorization"), "Bearer s1");

  ASSERT_TRUE(files::remove_agent_avatar("b1"));
  EXPECT_EQ(bridge.count("DELETE", "/api/agents/b1/avatar"), 1u);
  EXPECT_NE(log_text().find("аватар b1 отправлен на мост"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("аватар b1 удалён на мосту"), std::string::npos) << log_text();
}

TEST_F(Avatars, AnUnreachableBridgeOnlyReachesTheLog) {
  // Nothing is expected to listen on loopback port 1, so every bridge call fails quickly.
  write_session(session_on("http://127.0.0.1:1", "s1"));
  write_agents(json::array({novra::test::http_agent_entry("b1", "http://127.0.0.1:1/api/agents/b1/send", "s1"),
                            novra::test::http_agent_entry("odd", "http://127.0.0.1:1/api/agents/odd/SEND", "s1")}));
  auto set = files::set_agent_avatar("b1", "p.png", b64("png"));
  // A failed upload does not fail the call: the local file and avatarPath are still set.
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(agent("b1")["avatarPath"], (avatars() / "b1.png").string());
  ASSERT_TRUE(files::remove_agent_avatar("b1"));
  // An address that is not a send address is not asked at all.
  ASSERT_TRUE(files::set_agent_avatar("odd", "p.png", b64("png")));
  std::string log = log_text();
  EXPECT_NE(log.find("не удалось отправить аватар b1 на мост: "), std::string::npos) << log;
  EXPECT_NE(log.find("не удалось удалить аватар b1 на мосту: "), std::string::npos) << log;
  EXPECT_EQ(log.find("аватар odd"), std::string::npos) << log;
}

TEST_F(Avatars, PicturesSetAtOnceLeaveTheOneTheListNames) {
  write_agents(json::array({novra::test::agent_entry("a1", "local", std::nullopt, std::nullopt)}));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads each set a picture five times, alternating between .png and .jpg. Afterwards
  // exactly one file may remain, and it must be the one avatarPath names. Setting must therefore
  // never leave a stray file or a path to a deleted one.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        if (!files::set_agent_avatar("a1", t % 2 ? "p.png" : "p.jpg", b64("t" + std::to_string(t))))
          ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto path = agent("a1")["avatarPath"].get<std::string>();
  EXPECT_EQ(picture_files(), (std::set<std::string>{fs::path(path).filename().string()}));
}
