// Text-to-speech: the voice of each agent, the stand-in piper engine of a
// resource folder, and the cloud voice service through the real curl
// against a loopback server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <thread>

#include "shell/config.hpp"
#include "speech/tts.hpp"
#include "support/speech_rig.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace novra;
using novra::test::ScopedEnv;
using novra::test::SpeechResourceOptions;
using novra::test::SpeechResources;
using novra::test::write_file;

namespace {

// One of the two catalogue voices. With no usable stored choice, an agent id whose byte sum is
// even gets this one and an odd sum gets the other. The empty id sums to 0, so it lands here.
constexpr const char* kDenis = "ru_RU-denis-medium";
constexpr const char* kDmitri = "ru_RU-dmitri-medium";
// This is the one message that every missing-piece and failing-engine case below expects. The
// tests compare it byte for byte, so a change to the application's text has to be matched here.
const std::string kEngineMissing =
    "Голосовой синтез: piper.exe или ONNX-модели не найдены в ресурсах приложения. Переустановите NOVRA Raveve.";

// The cloud voice service: answers every POST with the chosen status and
// body, and keeps the bodies it got.
class VoiceService {
 public:
  // The server binds an ephemeral loopback port first, so url() knows the port before anything
  // listens, and then serves on its own thread. The constructor spins until the server runs, so a
  // request sent right after construction is not refused.
  VoiceService() {
    // The handler runs on the server's threads while the test reads from its own. Every recorded
    // field and the chosen reply are therefore touched only under mu_.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      content_types_.push_back(req.get_header_value("Content-Type"));
      res.status = status_;
      res.set_content(answer_, "audio/mpeg");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() has to come before join(): listen_after_bind returns only once the server is stopped,
  // so joining first would hang the test.
  ~VoiceService() {
    server_.stop();
    thread_.join();
  }
  // This changes the reply only for requests that arrive after the call; bodies already recorded
  // stay.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tts"; }
  // Returns a copy taken under the lock, so the caller can compare it while the server keeps
  // appending.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> content_types() {
    std::lock_guard lock(mu_);
    return content_types_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  // This is the reply a fresh service gives, and the cloud test expects it back byte for byte as
  // the saved .mp3.
  std::string answer_ = "ID3 stand-in mp3 bytes";
  std::vector<std::string> bodies_;
  std::vector<std::string> content_types_;
};

// Each test gets its own resource folder at home/app, built in SetUp with default options.
// NOVRA_RESOURCE_DIR points the application at that folder for the fixture's whole life.
class Speak : public test::TempHomeTest {
 protected:
  void SetUp() override { use_resources({}); }
  // Removing the folder first restores any piece an earlier case deleted, and emplace rebuilds the
  // SpeechResources for the new options.
  void use_resources(const SpeechResourceOptions& options) {
    fs::remove_all(home.path() / "app");
    resources.emplace(home.path() / "app", options);
  }
  // A failed ASSERT here ends only this helper, not the calling test, but the failure is still
  // recorded.
  void configure(const std::function<void(model::Config&)>& change) { ASSERT_TRUE(update_config(change)); }
  fs::path files() const { return home.data_dir() / "files"; }
  std::string log() const { return test::read_file(home.data_dir() / "logs" / "app.log"); }
  // Log lines of the "tts" category, without their time stamps.
  std::vector<std::string> tts_log() const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      if (auto at = line.find("] [tts] "); at != std::string::npos) lines.push_back(line.substr(at + 8));
    return lines;
  }

  std::optional<SpeechResources> resources;
  // This is set when the fixture is built, before SetUp runs, so the folder the first
  // use_resources creates is already the one the application looks in.
  ScopedEnv resource_env{"NOVRA_RESOURCE_DIR", (home.path() / "app").string()};
};

}  // namespace

TEST_F(Speak, EveryAgentHasAVoiceAndTheStoredChoiceWinsWhenItIsKnown) {
  struct Case {
    std::string agent;
    std::optional<std::string> stored;
    std::string override_voice;
    std::string resolved;
  };
  // Without a stored choice, the voice follows the parity of the id's byte sum. A stored choice
  // counts only when it matches a catalogue name exactly. An unknown or differently cased name
  // leaves override_voice empty and falls back to the hashed voice: "b" sums to 98, which is even,
  // so it gets denis.
  const std::vector<Case> cases = {
      {"", std::nullopt, "", kDenis},
      {"a", std::nullopt, "", kDmitri},          // 97: odd
      {"ab", std::nullopt, "", kDmitri},         // 97 + 98: odd
      {"b", std::nullopt, "", kDenis},           // 98: even
      {"агент", std::nullopt, "", std::string(speech::hashed_voice("агент"))},
      {"a", kDenis, kDenis, kDenis},
      {"b", kDmitri, kDmitri, kDmitri},
      {"b", "ru_RU-irina-medium", "", kDenis},   // not in the catalogue: ignored
      {"b", "RU_RU-DMITRI-MEDIUM", "", kDenis},
  };
  for (const auto& c : cases) {
    // Clearing first keeps a choice stored by an earlier case from deciding a later one.
    configure([&](model::Config& config) {
      config.voices.clear();
      if (c.stored) config.voices[c.agent] = *c.stored;
    });
    // The catalogue lookup and get_agent_voice must agree on the resolved voice. get_agent_voice
    // also exposes the stored choice, but only when that choice was accepted.
    EXPECT_EQ(speech::tts_voice_catalog(c.agent), c.resolved) << c.agent;
    auto voice = speech::get_agent_voice(c.agent);
    EXPECT_EQ(voice.override_voice, c.override_voice) << c.agent;
    EXPECT_EQ(voice.resolved, c.resolved) << c.agent;
  }
  // Long ids wrap the 64-bit hash without changing the rule: the parity of
  // the byte sum decides.
  std::string long_id(1000, 'z');  // 122 * 1000: even
  EXPECT_EQ(speech::hashed_voice(long_id), kDenis);
  EXPECT_EQ(speech::hashed_voice(long_id + "a"), kDmitri);
}

TEST_F(Speak, SettingAVoiceStoresOrClearsItAndRefusesUnknownOnes) {
  // A second agent's voice is stored first, to show that setting and clearing "a1" leaves other
  // entries untouched.
  configure([](model::Config& config) { config.voices["other"] = kDenis; });
  ASSERT_TRUE(speech::set_agent_voice("a1", kDmitri));
  EXPECT_EQ(get_config().voices, (std::map<std::string, std::string>{{"a1", kDmitri}, {"other", kDenis}}));
  ASSERT_TRUE(speech::set_agent_voice("a1", kDenis));
  EXPECT_EQ(get_config().voices.at("a1"), kDenis);
  // An empty voice removes the agent's entry instead of storing an empty name.
  ASSERT_TRUE(speech::set_agent_voice("a1", ""));
  EXPECT_EQ(get_config().voices, (std::map<std::string, std::string>{{"other", kDenis}}));
  // Each of the three successful calls logs one line, the clearing call included.
  EXPECT_EQ(tts_log(), (std::vector<std::string>(3, "voice override updated")));

  // A voice installed in the resource folder but outside the catalogue is
  // refused like any other; nothing is written.
  std::string before = test::read_file(home.data_dir() / "config.json");
  // Three kinds of name are all refused: a voice installed but outside the catalogue, a catalogue
  // name with a trailing space, and a short unknown name. The message lists the catalogue names in
  // order, joined by ", ".
  for (std::string voice : {"ru_RU-irina-medium", "ru_RU-denis-medium ", "x"}) {
    auto refused = speech::set_agent_voice("a1", voice);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Неизвестный голос '" + voice + "'. Доступные: ru_RU-denis-medium, ru_RU-dmitri-medium");
  }
  // Comparing the raw file shows that a refusal writes nothing, and the unchanged count of three
  // tts lines shows that it logs nothing.
  EXPECT_EQ(test::read_file(home.data_dir() / "config.json"), before);
  EXPECT_EQ(tts_log().size(), 3u);
}

TEST_F(Speak, ListsInstalledVoiceModels) {
  const fs::path voices = resources->piper_dir() / "voices";
  fs::remove_all(voices);
  // The listing keeps names ending in lowercase ".onnx", strips that suffix once and sorts by
  // byte. So "Z" comes before "a" and "c.onnx.onnx" becomes "c", while "d.ONNX", the ".onnx.json"
  // settings and "notes.txt" are left out.
  for (std::string name : {"b.onnx", "a.onnx", "a.onnx.json", "Z.onnx", "c.onnx.onnx", "notes.txt", "d.ONNX"})
    write_file(voices / name, "x");
  // A directory named like a model is still listed, as "e".
  fs::create_directories(voices / "e.onnx");
  auto listed = speech::tts_voices();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"Z", "a", "b", "c", "e"}));

  fs::remove_all(voices);
  // A missing voices folder gives an empty list, not an error. A relative resource path is an
  // error that names the variable and its value.
  EXPECT_EQ(speech::tts_voices(), std::vector<std::string>{});
  ScopedEnv relative("NOVRA_RESOURCE_DIR", "rel");
  EXPECT_EQ(speech::tts_voices().error(), "resource_dir: NOVRA_RESOURCE_DIR задаёт относительный путь: rel");
}

TEST_F(Speak, PiperSpeaksTheWholeTextWithTheAgentsVoice) {
  // The text carries punctuation and a line break to show that the engine receives it as one
  // piece.
  const std::string text = "Готово. Файл сохранён!\nВторая строка";
  auto spoken = speech::tts_speak(text, "a");
  ASSERT_TRUE(spoken) << spoken.error();
  fs::path wav(*spoken);
  // The result is a new file in the data folder's files directory, named with the "tts-" prefix
  // and a .wav extension. It starts with the four-byte RIFF header the engine in the resource
  // folder writes.
  EXPECT_EQ(wav.parent_path(), files());
  EXPECT_TRUE(wav.filename().string().starts_with("tts-"));
  EXPECT_EQ(wav.extension(), ".wav");
  EXPECT_EQ(test::read_file(wav).substr(0, 4), "RIFF");

  auto calls = resources->piper_calls();
  ASSERT_EQ(calls.size(), 1u);
  const fs::path piper = resources->piper_dir();
  // Agent "a" sums to 97, which is odd, so the model and its settings are the dmitri files. The
  // phoneme data and the output file follow, and this exact argument order is checked.
  EXPECT_EQ(calls[0]["args"], json::array({"--model", (piper / "voices" / (std::string(kDmitri) + ".onnx")).string(),
                                           "--config", (piper / "voices" / (std::string(kDmitri) + ".onnx.json")).string(),
                                           "--espeak_data", (piper / "espeak-ng-data").string(),
                                           "--output_file", wav.string()}));
  // Unchanged, without an added line break.
  EXPECT_EQ(calls[0]["text"], text);
  EXPECT_EQ(tts_log(), std::vector<std::string>{"piper ok agent=a voice=" + std::string(kDmitri)});
}

TEST_F(Speak, AMissingPieceOfTheEngineIsReported) {
  // Each case deletes one piece of the engine from a fresh resource folder: the program, the
  // voice's model, its settings or the phoneme data. Agent "b" sums to 98, which is even, so the
  // denis files are the ones removed.
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"engine", "piper"},
      {"model", fs::path("voices") / (std::string(kDenis) + ".onnx")},
      {"settings", fs::path("voices") / (std::string(kDenis) + ".onnx.json")},
      {"phoneme data", "espeak-ng-data"},
  };
  for (const auto& [what, piece] : cases) {
    use_resources({});
    fs::remove_all(resources->piper_dir() / piece);
    auto spoken = speech::tts_speak("Привет", "b");
    ASSERT_FALSE(spoken) << what;
    EXPECT_EQ(spoken.error(), kEngineMissing) << what;
    // A missing piece is found before launching, so the engine is never called.
    EXPECT_TRUE(resources->piper_calls().empty()) << what;
  }
  // A relative resource path gives the same user-facing message here, unlike the resource_dir
  // error that tts_voices returns.
  ScopedEnv relative("NOVRA_RESOURCE_DIR", "rel");
  EXPECT_EQ(speech::tts_speak("Привет", "b").error(), kEngineMissing);
}

TEST_F(Speak, AFailingEngineIsReportedAndLogged) {
  struct Case {
    std::string what;
    json scenario;
    std::string log_line;
  };
  // A non-zero exit fails even when a file was written, and exit 0 fails when no file appears.
  // Each case logs the exit code; an empty log_line means the expected line is "exit=Some(0)".
  const std::vector<Case> cases = {
      {"exit 1", {{"exit", 1}}, "piper exit=Some(1) agent=b"},
      {"exit 0 without a file", {{"write", false}}, ""},
      {"exit 3 with a file", {{"exit", 3}, {"write", true}}, "piper exit=Some(3) agent=b"},
  };
  for (const auto& c : cases) {
    use_resources({});
    resources->piper_scenario(c.scenario);
    // Removing the log folder lets each case see only its own line.
    fs::remove_all(home.data_dir() / "logs");
    auto spoken = speech::tts_speak("Привет", "b");
    ASSERT_FALSE(spoken) << c.what;
    EXPECT_EQ(spoken.error(), kEngineMissing) << c.what;
    auto log_lines = tts_log();
    ASSERT_EQ(log_lines.size(), 1u) << c.what;
    EXPECT_EQ(log_lines[0], c.log_line.empty() ? "piper exit=Some(0) agent=b" : c.log_line) << c.what;
  }

  use_resources({});
  // The engine is replaced by a plain file, so the launch itself fails. The error then carries the
  // system's reason instead of the generic message.
  fs::remove(resources->piper_dir() / "piper");
  write_file(resources->piper_dir() / "piper", "not a program");
  auto spoken = speech::tts_speak("Привет", "b");
  ASSERT_FALSE(spoken);
  EXPECT_TRUE(spoken.error().starts_with("Не удалось запустить piper: Permission denied")) << spoken.error();
}

TEST_F(Speak, TheCloudServiceSpeaksWhenConfigured) {
  VoiceService service;
  configure([&](model::Config& config) {
    // The address is padded with spaces and a tab to show that it is trimmed before use.
    config.ttsBridgeUrl = "  " + service.url() + "\t";
    config.elevenVoices = {{"a", "voice-7"}};
  });
  auto spoken = speech::tts_speak("Готово \"да\"", "a");
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_EQ(fs::path(*spoken).extension(), ".mp3");
  EXPECT_EQ(test::read_file(*spoken), "ID3 stand-in mp3 bytes");
  // The body has the keys agentId, text and voiceId in that order, and the text's inner quotes are
  // escaped. The voice id comes from elevenVoices for agent "a".
  EXPECT_EQ(service.bodies(), std::vector<std::string>{R"({"agentId":"a","text":"Готово \"да\"","voiceId":"voice-7"})"});
  EXPECT_EQ(service.content_types(), std::vector<std::string>{"application/json"});
  // When the cloud answer is used, piper is never run.
  EXPECT_TRUE(resources->piper_calls().empty());
  EXPECT_EQ(tts_log(), std::vector<std::string>{"elevenlabs ok agent=a"});

  // An agent without a cloud voice sends only its id and the text.
  ASSERT_TRUE(speech::tts_speak("x", "b"));
  EXPECT_EQ(service.bodies().back(), R"({"agentId":"b","text":"x"})");
}

TEST_F(Speak, PiperSpeaksWhenTheCloudServiceFailsOrIsNotChosen) {
  // One service serves every case, so the requests a case caused are counted from the size taken
  // before it.
  VoiceService service;
  const fs::path empty_bin = home.path() / "empty-bin";
  // Used as PATH, this empty folder makes curl impossible to find in the "no curl" case.
  fs::create_directories(empty_bin);
  struct Case {
    std::string what;
    std::string engine;
    std::string url;  // "<url>" is the service
    int status;
    std::string answer;
    bool no_curl;
    std::size_t requests;  // requests the service sees
    std::string log_line;  // before piper's own line; empty: none
  };
  // Four cases never reach the service: an empty address, a whitespace-only address, an engine
  // name differing only in case, and another engine. The rest try the cloud and fall back. curl
  // exits 22 on an HTTP error status and 3 on a malformed address, an empty body counts as
  // failure, and a missing curl logs the spawn error. Every case still ends in a piper .wav for
  // "b".
  const std::vector<Case> cases = {
      {"default settings", "elevenlabs", "", 200, "mp3", false, 0, ""},
      {"address of spaces", "elevenlabs", " \t ", 200, "mp3", false, 0, ""},
      {"engine in capitals", "ElevenLabs", "<url>", 200, "mp3", false, 0, ""},
      {"other engine", "piper", "<url>", 200, "mp3", false, 0, ""},
      {"http error", "elevenlabs", "<url>", 500, "down", false, 1, "elevenlabs fail code=Some(22) -> fallback agent=b"},
      {"empty answer", "elevenlabs", "<url>", 200, "", false, 1, "elevenlabs пустой ответ -> fallback agent=b"},
      // An address that looks like an option stays an address (a bad one).
      {"option as address", "elevenlabs", "--output=" + (home.path() / "stolen").string(), 200, "mp3", false, 0,
       "elevenlabs fail code=Some(3) -> fallback agent=b"},
      {"no curl", "elevenlabs", "<url>", 200, "mp3", true, 0,
       "elevenlabs curl error 'No such file or directory (os error 2)' -> fallback agent=b"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home.data_dir() / "logs");
    // Clearing the files folder lets the .mp3 check below see only this case's output.
    fs::remove_all(files());
    std::size_t before = service.bodies().size();
    service.answer(c.status, c.answer);
    configure([&](model::Config& config) {
      config.ttsEngine = c.engine;
      config.ttsBridgeUrl = c.url == "<url>" ? service.url() : c.url;
    });
    std::optional<ScopedEnv> path;
    // The PATH change lives only for this iteration, because the optional is destroyed at its end.
    if (c.no_curl) path.emplace("PATH", empty_bin.string());
    auto spoken = speech::tts_speak("Привет", "b");
    ASSERT_TRUE(spoken) << c.what << ": " << spoken.error();
    EXPECT_EQ(fs::path(*spoken).extension(), ".wav") << c.what;
    EXPECT_EQ(service.bodies().size() - before, c.requests) << c.what;
    // The failed answer left no ".mp3" behind.
    for (const auto& entry : fs::directory_iterator(files()))
      EXPECT_NE(entry.path().extension(), ".mp3") << c.what;
    std::vector<std::string> expected;
    if (!c.log_line.empty()) expected.push_back(c.log_line);
    expected.push_back("piper ok agent=b voice=" + std::string(kDenis));
    EXPECT_EQ(tts_log(), expected) << c.what;
  }
  // The option-like address must not act as curl's --output, so no file may appear at that path.
  EXPECT_FALSE(fs::exists(home.path() / "stolen"));
}

TEST_F(Speak, OldSpokenFilesAreSweptAtTheNextCall) {
  fs::create_directories(files());
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    std::string name;
    std::chrono::seconds age;  // negative: in the future
    bool stays;
  };
  // Only files with a lowercase "tts-" prefix and a lowercase .wav or .mp3 extension are swept,
  // and only when older than the limit. A file 301 s old goes and one 299 s old stays, so the
  // limit lies between them. A future time, another extension, an upper-case prefix or extension,
  // or another prefix all keep the file.
  const std::vector<Case> cases = {
      {"tts-20260101-000000-000.wav", std::chrono::seconds(301), false},
      {"tts-20260101-000000-001.mp3", std::chrono::seconds(3600), false},
      {"tts-20260101-000000-002.wav", std::chrono::seconds(299), true},
      {"tts-20260101-000000-003.wav", std::chrono::seconds(-600), true},
      {"tts-20260101-000000-004.txt", std::chrono::seconds(3600), true},
      {"TTS-20260101-000000-005.wav", std::chrono::seconds(3600), true},
      {"tts-20260101-000000-006.WAV", std::chrono::seconds(3600), true},
      {"rec-20260101-000000-007.wav", std::chrono::seconds(3600), true},
      {"photo.wav", std::chrono::seconds(3600), true},
  };
  for (const auto& c : cases) {
    write_file(files() / c.name, "x");
    // Every age counts back from one instant taken before the loop, so writing the files in turn
    // does not shift their relative ages.
    fs::last_write_time(files() / c.name, now - c.age);
  }
  // The sweep happens during this call, which is why the call has to succeed.
  ASSERT_TRUE(speech::tts_speak("Привет", "b"));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(files() / c.name), c.stays) << c.name;
}

TEST_F(Speak, CallsInTheSameMillisecondGetTheirOwnFiles) {
  std::vector<std::thread> threads;
  // Each slot starts as a failure, so a thread that never assigned its result would fail the check
  // below.
  std::vector<Result<std::string>> results(4, fail("not run"));
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = speech::tts_speak("Привет", "b"); });
  for (auto& t : threads) t.join();
  std::set<std::string> paths;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    paths.insert(*r);
  }
  // Four distinct paths mean that no two concurrent calls were given the same file.
  EXPECT_EQ(paths.size(), results.size());
}
