/*
 * Exercises the settings file config.json in a temporary home. get_config reads it and fills
 * missing keys with defaults; it writes the defaults when the file is absent, and it sets a
 * damaged file aside before replacing it. set_config, save_config and update_config write it back.
 * Each test looks at the data folder directly through the fixture's helpers, checking file
 * content, permissions, leftover temporaries and the app log. Saves are also tested on failure
 * paths, using an injected write fault and a folder sitting at the file's name, and update_config
 * is tested for lost updates under six concurrent threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/config.hpp"
#include "shell/private_file.hpp"
#include "support/temp_home.hpp"

namespace novra {
namespace {

using nlohmann::json;
using test::read_file;
using test::write_file;

// Paths are rebuilt from the fixture's temporary home on every call, so tests that delete or
// replace the data folder still get the right names.
class ConfigTest : public test::TempHomeTest {
 protected:
  std::filesystem::path file() const { return home.data_dir() / "config.json"; }
  std::string log() const { return read_file(home.data_dir() / "logs" / "app.log"); }
  // Collects the kept copies of damaged files. Any name that starts with config.json.damaged-
  // counts, since rfind at position 0 only tests for a prefix, so copies with different suffixes
  // are all found.
  std::vector<std::filesystem::path> set_aside_copies() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
      if (e.path().filename().string().rfind("config.json.damaged-", 0) == 0) out.push_back(e.path());
    return out;
  }
  std::vector<std::string> names_in_data_dir() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
      out.push_back(e.path().filename().string());
    // Sorted because directory_iterator gives no order; the lists compared below are in name
    // order, e.g. config.json before logs.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ConfigTest, FreshFolderGetsDefaultsWrittenPrivately) {
  EXPECT_EQ(get_config(), config_default());
  const std::string text = read_file(file());
  EXPECT_EQ(text, model::serialize_config_pretty(config_default()));
  auto stored = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored.items()) keys.push_back(k);
  // ordered_json keeps the order of the text, so this checks the order the serializer writes keys
  // in, not just the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "maxConcurrent", "claudeTimeoutSec", "apiPort", "apiEnabled", "supportAgentUrl",
                      "supportAgentId", "mobileSendEnabled", "allowedMobileAgents", "deviceTokenTtlDays",
                      "sshOauthTokenPath", "sshRemoteOauthTokenPath", "voices", "ttsBridgeUrl", "ttsEngine",
                      "elevenVoices", "pushGatewayUrl", "pillHotkey", "pillPos"}));
  // An unset pillPos is written as an explicit null rather than left out.
  EXPECT_TRUE(stored["pillPos"].is_null());
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the owner may read and write the file; every group and other permission bit must be
  // clear.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the file itself exists afterwards: no temporary and no logs folder, so writing defaults
  // into a fresh folder logs nothing.
  EXPECT_EQ(names_in_data_dir(), std::vector<std::string>{"config.json"});
}

// A file that parses but lacks keys is valid. Missing keys come from the defaults, and reading
// leaves the file's bytes as they were, the unknown key included.
TEST_F(ConfigTest, PartialFileIsReadWithDefaultsAndNotRewritten) {
  const std::string content = R"({"apiPort": 9000, "unknownKey": [1, 2]})";
  write_file(file(), content);
  model::Config expected = config_default();
  expected.apiPort = 9000;
  EXPECT_EQ(get_config(), expected);
  EXPECT_EQ(read_file(file()), content);

  // An unknown key disappears at the next save.
  ASSERT_TRUE(set_config(get_config()).has_value());
  // A save writes the Config struct, which has no place for unknown keys.
  EXPECT_EQ(read_file(file()).find("unknownKey"), std::string::npos);
  EXPECT_EQ(get_config().apiPort, 9000);
}

// Damaged files: the defaults take over, but the user's file is kept beside
// them byte for byte.
TEST_F(ConfigTest, DamagedFileIsSetAsideThenReplacedByDefaults) {
  // Each entry is enough on its own to reject the whole file; get_config then returns pure
  // defaults, not a partly kept config.
  const std::string cases[] = {
      R"({"maxConcurrent": "2"})",                  // wrong type
      R"({"apiPort": 70000})",                      // out of range
      R"({"apiPort": -1})",                         // negative
      R"({"maxConcurrent": 4294967296})",           // above u32
      R"({"deviceTokenTtlDays": 2.5})",             // fraction
      R"({"claudeTimeoutSec": 1e3})",               // exponent
      R"({"apiPort": 9000, "apiPort": 9001})",      // duplicate key
      R"({"apiPort": 9000,})",                      // trailing comma
      R"({"supportAgentUrl": null})",               // null where a text belongs
      R"({"voices": ["a"]})",                       // wrong container
      R"({"apiPort": 9000} x)",                     // trailing characters
      R"("a string")",                              // not an object
      "",                                           // empty
      "   \n",                                      // blank
      "{\"ttsEngine\": \"\xff\xfe\"}",              // not UTF-8
  };
  const std::string defaults_text = model::serialize_config_pretty(config_default());
  for (const auto& content : cases) {
    // The folder is wiped between cases, so exactly one set-aside copy is expected each time.
    std::filesystem::remove_all(home.data_dir());
    write_file(file(), content);
    EXPECT_EQ(get_config(), config_default()) << content;
    EXPECT_EQ(read_file(file()), defaults_text) << content;
    auto copies = set_aside_copies();
    ASSERT_EQ(copies.size(), 1u) << content;
    // The copy holds the original bytes, even for the empty and non-UTF-8 cases.
    EXPECT_EQ(read_file(copies[0]), content);
    EXPECT_NE(log().find("[config] config.json повреждён — восстановлены значения по умолчанию"),
              std::string::npos)
        << content;
  }
}

// Two damaged files in a row give two copies with different names, and the second does not
// overwrite the first. The listing order is not fixed, hence the sort.
TEST_F(ConfigTest, RepeatedDamageKeepsEveryCopy) {
  write_file(file(), "{ first");
  get_config();
  write_file(file(), "{ second");
  get_config();
  auto copies = set_aside_copies();
  ASSERT_EQ(copies.size(), 2u);
  std::vector<std::string> contents{read_file(copies[0]), read_file(copies[1])};
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"{ first", "{ second"}));
}

// A read failure is not treated as damage. Defaults are served, but the folder stays in place,
// nothing is set aside and the damage message is not logged.
TEST_F(ConfigTest, FileThatCannotBeReadIsLeftAlone) {
  // A folder in the file's place: it exists, but reading it fails.
  std::filesystem::create_directories(file() / "keep");
  EXPECT_EQ(get_config(), config_default());
  EXPECT_TRUE(std::filesystem::is_directory(file() / "keep"));
  EXPECT_TRUE(set_aside_copies().empty());
  EXPECT_EQ(log().find("повреждён"), std::string::npos);
}

// Edge values pass unchanged: zero for maxConcurrent and apiPort, the largest 64-bit value for
// claudeTimeoutSec, an unsorted agent list, Cyrillic voice names and a fractional negative pill
// position. A successful save is logged.
TEST_F(ConfigTest, ValuesAreStoredAsGiven) {
  model::Config c = config_default();
  c.maxConcurrent = 0;
  c.apiPort = 0;
  c.claudeTimeoutSec = 18446744073709551615ull;
  c.allowedMobileAgents = {"b", "a"};
  c.voices = {{"agent-1", "Ирина"}};
  c.elevenVoices = {{"agent-2", "v1"}};
  c.pillPos = model::PillPos{12.5, -3};
  ASSERT_TRUE(set_config(c).has_value());
  EXPECT_EQ(get_config(), c);
  EXPECT_NE(log().find("[config] конфигурация обновлена"), std::string::npos);
}

// An empty or whitespace-only ttsBridgeUrl, the last non-ASCII case included, means no change. The
// stored address stays, while other fields such as maxConcurrent are still saved. A non-blank
// value is stored exactly as given, with its surrounding spaces kept.
TEST_F(ConfigTest, BlankTtsAddressKeepsTheStoredOne) {
  model::Config c = config_default();
  c.ttsBridgeUrl = "https://tts.example/v1";
  ASSERT_TRUE(set_config(c).has_value());
  for (std::string blank : {"", "   ", "\t\n", "\xe3\x80\x80"}) {
    c.ttsBridgeUrl = blank;
    c.maxConcurrent = 3;
    ASSERT_TRUE(set_config(c).has_value());
    EXPECT_EQ(get_config().ttsBridgeUrl, "https://tts.example/v1") << blank;
    EXPECT_EQ(get_config().maxConcurrent, 3u);
  }
  c.ttsBridgeUrl = " https://other ";
  ASSERT_TRUE(set_config(c).has_value());
  EXPECT_EQ(get_config().ttsBridgeUrl, " https://other ");
}

// set_config replaces the whole config. A value deserialized from apiPort 9200 alone carries
// default, empty voices, and those overwrite the stored voices instead of being merged with them.
TEST_F(ConfigTest, MissingKeysOfTheArgumentTakeDefaultsNotStoredValues) {
  model::Config c = config_default();
  c.voices = {{"a", "b"}};
  c.apiPort = 9100;
  ASSERT_TRUE(set_config(c).has_value());
  auto arg = model::deserialize_config_value(json{{"apiPort", 9200}});
  ASSERT_TRUE(arg.has_value()) << arg.error();
  ASSERT_TRUE(set_config(*arg).has_value());
  EXPECT_TRUE(get_config().voices.empty());
  EXPECT_EQ(get_config().apiPort, 9200);
}

// The injected fault makes writing config.json.tmp fail with ENOSPC, and the error names that file
// with the system text and code 28. The old file must come through byte-identical, with no
// temporary left.
TEST_F(ConfigTest, FailedSavesLeaveTheFile) {
  model::Config c = config_default();
  c.apiPort = 9300;
  ASSERT_TRUE(set_config(c).has_value());
  const std::string before = read_file(file());
  c.apiPort = 9400;
  {
    private_file_testing::ScopedFault fault([](const std::filesystem::path&) { return ENOSPC; });
    auto r = set_config(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Запись config.json.tmp: No space left on device (os error 28)");
  }
  EXPECT_EQ(read_file(file()), before);
  // logs exists here because the earlier successful set_config logged its update.
  EXPECT_EQ(names_in_data_dir(), (std::vector<std::string>{"config.json", "logs"}));

  std::filesystem::remove(file());
  // A non-empty folder at config.json's path lets the temporary be written but makes the final
  // rename fail, so save_config reports the atomic replacement error.
  std::filesystem::create_directories(file() / "inside");
  auto r = save_config(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Атомарная замена config.json: ", 0), 0u) << r.error();
  EXPECT_EQ(names_in_data_dir(), (std::vector<std::string>{"config.json", "logs"}))
      << "the temporary file is removed";
}

// Six threads each make ten read-modify-write updates, and each thread owns one voices key. The
// expected maxConcurrent is the default, 2, plus 6 × 10 = 62, so a lost update would show up as a
// smaller count or a stale voice.
TEST_F(ConfigTest, ConcurrentChangesOfDifferentFieldsAllSurvive) {
  get_config();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(update_config([&](model::Config& c) {
                      c.maxConcurrent += 1;
                      c.voices["agent-" + std::to_string(t)] = "voice-" + std::to_string(i);
                    }).has_value());
        // Reading between updates makes readers and writers interleave.
        get_config();
      }
    });
  for (auto& th : threads) th.join();
  auto c = get_config();
  EXPECT_EQ(c.maxConcurrent, 2u + 60u);
  ASSERT_EQ(c.voices.size(), 6u);
  for (int t = 0; t < 6; ++t) EXPECT_EQ(c.voices["agent-" + std::to_string(t)], "voice-9");
  // Concurrent saves leave no temporary files behind.
  EXPECT_EQ(names_in_data_dir(), std::vector<std::string>{"config.json"});
}

// With a plain file at the data folder's path, get_config falls back to defaults without touching
// that file, and a save returns an error instead of replacing it.
TEST_F(ConfigTest, NoDataFolderGivesDefaultsAndWritesNothing) {
  write_file(home.data_dir(), "a file, not a folder");
  EXPECT_EQ(get_config(), config_default());
  EXPECT_EQ(read_file(home.data_dir()), "a file, not a folder");
  EXPECT_FALSE(save_config(config_default()).has_value());
}

}  // namespace
}  // namespace novra
