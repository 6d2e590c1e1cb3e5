// Speech-to-text with real recordings, the system's ffmpeg and the
// stand-in recogniser of a resource folder laid out as the application
// ships it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "audio.hpp"
#include "files/base64.hpp"
#include "speech/stamp.hpp"
#include "speech/transcribe.hpp"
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

// Fixture for speech::transcribe. It lays out a resource folder under home/app and points
// NOVRA_RESOURCE_DIR at it. It also has helpers that read what the recogniser was called with and
// which working files remain.
class Transcribe : public test::TempHomeTest {
 public:  // the failure table's set-up steps reach in
  // Every test starts from default resources; a test needing other options calls use_resources
  // again.
  void SetUp() override { use_resources({}); }

  // Removing the old folder first stops files of an earlier layout, such as a replaced program,
  // from carrying over.
  void use_resources(const SpeechResourceOptions& options) {
    fs::remove_all(home.path() / "app");
    resources.emplace(home.path() / "app", options);
  }

  // A real one-second Opus recording as the window sends it.
  const std::string& webm() {
    // The recording is made once, on first use in a test, so every payload in that test carries
    // the same bytes and ffmpeg runs only once.
    if (webm_.empty()) webm_ = test::make_recording(home.path() / "voice.webm", 1.0, {"-c:a", "libopus"});
    return webm_;
  }
  std::string webm_base64() { return files::base64_encode(webm()); }

  fs::path files() const { return home.data_dir() / "files"; }
  // Working files of transcriptions left in files/.
  std::vector<std::string> leftovers() const {
    // rec- names are the audio handed to the recogniser, and tx- names are its output base.
    auto rec = test::names_with_prefix(files(), "rec-");
    auto tx = test::names_with_prefix(files(), "tx-");
    rec.insert(rec.end(), tx.begin(), tx.end());
    return rec;
  }
  // The arguments of the last recogniser start, with the varying paths
  // (model, output base, audio) replaced by names.
  std::vector<std::string> last_whisper_args() {
    // The list is empty when the recogniser has not run, so any comparison against an expected
    // list then fails.
    auto calls = resources->whisper_calls();
    if (calls.empty()) return {};
    std::vector<std::string> args = calls.back()["args"].get<std::vector<std::string>>();
    for (auto& a : args) {
      // Paths matching none of these forms stay as they are, so an unexpected model or file shows
      // in full in a failure message.
      if (a.starts_with(files().string() + "/tx-rec-")) a = "<base>";
      else if (a.starts_with(files().string() + "/rec-") && a.ends_with(".wav")) a = "<audio>";
      else if (a == (resources->whisper_dir() / "ggml-small-q5_1.bin").string()) a = "<small>";
      else if (a == (resources->whisper_dir() / "ggml-silero-v6.2.0.bin").string()) a = "<vad>";
      else if (a == (home.data_dir() / "stt" / "ggml-large-v3-turbo-q5_0.bin").string()) a = "<large>";
    }
    return args;
  }

  // This is optional so that use_resources can tear down and rebuild the layout within one test.
  std::optional<SpeechResources> resources;
  // The variable is set when the fixture is built, before SetUp, so every transcription finds the
  // app folder.
  ScopedEnv resource_env{"NOVRA_RESOURCE_DIR", (home.path() / "app").string()};

 private:
  std::string webm_;
};

// These are the recogniser's arguments with no prompt and no voice-activity model. Index 8 is the
// output base, which the racing test below relies on.
const std::vector<std::string> kPlainArgs = {"-m", "<small>", "-l", "ru", "-nt", "-otxt", "-ng", "-of", "<base>", "<audio>"};

}  // namespace

// Working files are named by the time: calls racing for the name, even when
// one waits while another moves on to the next millisecond, never share one.
TEST(FileStems, AreUniqueAcrossRacingThreads) {
  // Eight threads take 2000 stems each. 16000 distinct names in the set means no two calls, in one
  // thread or across threads, got the same stem.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (auto& mine : got)
    threads.emplace_back([&mine] {
      for (int i = 0; i < 2000; ++i) mine.push_back(speech::unique_file_stem());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& mine : got) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 8u * 2000u);
}

TEST(RecordingExtension, ComesFromTheWholeMimeTextExactly) {
  // Only these whole, lower-case MIME types map to an extension. Parameters such as ;codecs=opus,
  // other letter case, empty text and other media types all fall back to bin.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"audio/webm", "webm"}, {"audio/ogg", "ogg"},   {"audio/oga", "ogg"},   {"audio/wav", "wav"},
      {"audio/x-wav", "wav"}, {"audio/mp4", "m4a"},   {"audio/m4a", "m4a"},   {"audio/x-m4a", "m4a"},
      {"audio/mpeg", "mp3"},  {"audio/webm;codecs=opus", "bin"}, {"AUDIO/WEBM", "bin"}, {"", "bin"},
      {"video/webm", "bin"},
  };
  for (const auto& [mime, ext] : cases) EXPECT_EQ(speech::recording_extension(mime), ext) << mime;
}

TEST_F(Transcribe, RecognisesARealRecordingAndCleansUp) {
  // The scenario sets the transcript the recogniser writes.
  resources->whisper_scenario({{"text", "Привет,\nагент  "}});
  auto text = speech::transcribe(webm_base64(), "audio/webm;codecs=opus", std::nullopt);
  ASSERT_TRUE(text) << text.error();
  // Trimmed at both ends; the inner line break stays.
  EXPECT_EQ(*text, "Привет,\nагент");
  EXPECT_EQ(last_whisper_args(), kPlainArgs);
  // ffmpeg really converted the Opus recording to 16 kHz mono.
  json audio = resources->whisper_calls().back()["audio"];
  EXPECT_EQ(audio["rate"], 16000);
  EXPECT_EQ(audio["channels"], 1);
  EXPECT_NEAR(audio["frames"].get<double>(), 16000, 800);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "stt"));
}

// A WAV recording (what a web view without an encoding recorder sends) would
// share its name with the converted audio; it is recognised all the same.
TEST_F(Transcribe, RecognisesAWavRecording) {
  // The 44.1 kHz input means conversion to 16 kHz still has work to do, although input and output
  // are both WAV.
  std::string wav = test::make_recording(home.path() / "voice.wav", 1.0, {"-ar", "44100", "-c:a", "pcm_s16le"});
  auto text = speech::transcribe("data:audio/wav;base64," + files::base64_encode(wav), "audio/wav", std::nullopt);
  ASSERT_TRUE(text) << text.error();
  // With no scenario set, the recogniser's default transcript comes back.
  EXPECT_EQ(*text, "распознанный текст");
  json audio = resources->whisper_calls().back()["audio"];
  EXPECT_EQ(audio["rate"], 16000);
  EXPECT_NEAR(audio["frames"].get<double>(), 16000, 800);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Transcribe, ADataUrlAndBareBase64GiveTheSameRecording) {
  for (const std::string& payload :
       {webm_base64(), "data:audio/webm;codecs=opus;base64," + webm_base64(), "xbase64," + webm_base64()}) {
    auto text = speech::transcribe(payload, "audio/webm", std::nullopt);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "распознанный текст");
  }
  auto calls = resources->whisper_calls();
  ASSERT_EQ(calls.size(), 3u);
  // All three payloads reached the recogniser as the same audio.
  EXPECT_EQ(calls[0]["audio"], calls[1]["audio"]);
  EXPECT_EQ(calls[0]["audio"], calls[2]["audio"]);
}

TEST_F(Transcribe, PassesAPromptOnlyWhenItHasText) {
  struct Case {
    std::optional<std::string> prompt;
    std::vector<std::string> tail;  // arguments between the output base and the audio
  };
  // A prompt of only whitespace counts as none. A prompt with text is passed untrimmed, after the
  // output base.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"", {}},
      {" \t\n ", {}},
      {" Анна, Борис ", {"--prompt", " Анна, Борис "}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(speech::transcribe(webm_base64(), "audio/webm", c.prompt));
    std::vector<std::string> expected = {"-m", "<small>", "-l", "ru", "-nt", "-otxt", "-ng", "-of", "<base>"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    expected.push_back("<audio>");
    EXPECT_EQ(last_whisper_args(), expected) << (c.prompt ? *c.prompt : "(none)");
  }
}

TEST_F(Transcribe, UsesTheVoiceActivityModelWhenPresent) {
  SpeechResourceOptions options;
  options.vad_model = true;
  use_resources(options);
  ASSERT_TRUE(speech::transcribe(webm_base64(), "audio/webm", "Анна"));
  // The voice-activity flags go between -ng and -of, and the prompt still follows the base.
  EXPECT_EQ(last_whisper_args(),
            (std::vector<std::string>{"-m", "<small>", "-l", "ru", "-nt", "-otxt", "-ng", "--vad", "-vm", "<vad>",
                                      "-vsd", "1000", "-vp", "300", "-vt", "0.4", "-of", "<base>", "--prompt", "Анна",
                                      "<audio>"}));
}

TEST_F(Transcribe, PrefersOnlyACompleteLargeModel) {
  const fs::path large = home.data_dir() / "stt" / "ggml-large-v3-turbo-q5_0.bin";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string model;
  };
  // This makes the large model at an exact size. size is copied into the returned lambda, while
  // large is captured by reference and outlives every call.
  auto sized = [&](std::uintmax_t size) {
    return [&, size] {
      fs::create_directories(large.parent_path());
      write_file(large, "");
      fs::resize_file(large, size);  // sparse: no disk used
    };
  };
  // Only a regular file of exactly kLargeModelBytes is taken. Any other size, a folder, or no file
  // falls back to the small model.
  const std::vector<Case> cases = {
      {"complete", sized(speech::kLargeModelBytes), "<large>"},
      {"one byte short", sized(speech::kLargeModelBytes - 1), "<small>"},
      {"one byte long", sized(speech::kLargeModelBytes + 1), "<small>"},
      {"a folder", [&] { fs::create_directories(large); }, "<small>"},
      {"absent", [] {}, "<small>"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(large, ec);
    c.make();
    ASSERT_TRUE(speech::transcribe(webm_base64(), "audio/webm", std::nullopt)) << c.what;
    auto args = last_whisper_args();
    ASSERT_GE(args.size(), 2u);
    // args[1] is the model path that follows -m.
    EXPECT_EQ(args[1], c.model) << c.what;
    if (c.what == "complete") {
      // When complete, the chooser returns the large model's own path.
      EXPECT_EQ(speech::whisper_pick_model(large.parent_path()), large);
    }
  }
  fs::remove_all(large);
}

TEST_F(Transcribe, KeepsWorkingWhenTheSpeechFolderCannotBeMade) {
  fs::create_directories(home.data_dir());
  // A file at the stt path makes that folder impossible to create.
  write_file(home.data_dir() / "stt", "a file where the folder belongs");
  EXPECT_FALSE(speech::stt_dir());
  EXPECT_TRUE(speech::stt_dir().error().starts_with("Не удалось создать stt/: ")) << speech::stt_dir().error();
  // Recognition goes on with the small model and the usual arguments.
  ASSERT_TRUE(speech::transcribe(webm_base64(), "audio/webm", std::nullopt));
  EXPECT_EQ(last_whisper_args(), kPlainArgs);
}

TEST_F(Transcribe, AcceptsTheSmallestRecordingAndRefusesShorterOnes) {
  std::string bytes = webm();
  // 99 bytes never reach ffmpeg; 100 bytes of a truncated file do, and fail
  // there.
  auto short_one = speech::transcribe(files::base64_encode(bytes.substr(0, 99)), "audio/webm", std::nullopt);
  // 99 bytes are refused before any working file or conversion.
  EXPECT_EQ(short_one.error(), "no audio");
  auto hundred = speech::transcribe(files::base64_encode(std::string(100, 'x')), "audio/webm", std::nullopt);
  // 100 bytes of junk pass the size check but fail ffmpeg's conversion, reported with the
  // failed-recognition text.
  EXPECT_EQ(hundred.error(), "Не удалось распознать аудио");
  // Neither case reaches the recogniser.
  EXPECT_TRUE(resources->whisper_calls().empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Transcribe, PrefersTheBundledFfmpeg) {
  const fs::path marker = home.path() / "bundled-ran";
  // The script marks that it ran and hands all arguments to the system ffmpeg, so conversion still
  // succeeds.
  write_file(resources->whisper_dir() / "ffmpeg",
             "#!/bin/sh\ntouch '" + marker.string() + "'\nexec ffmpeg \"$@\"\n");
  fs::permissions(resources->whisper_dir() / "ffmpeg", fs::perms::owner_all);
  ASSERT_TRUE(speech::transcribe(webm_base64(), "audio/webm", std::nullopt));
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Transcribe, ReportsEachFailureWithItsTextAndLeavesNoFiles) {
  struct Case {
    std::string what;
    std::function<void(Transcribe&)> arrange;
    std::string payload;  // empty: the real recording
    std::string expected;  // exact text, or a prefix ending in ": "
  };
  // Builds an arrange step that sets a recogniser scenario.
  auto scenario = [](json s) { return [s](Transcribe& t) { t.resources->whisper_scenario(s); }; };
  const std::string whisper = (home.path() / "app" / "resources" / "whisper").string();
  // A missing recogniser and a missing small model give the same message naming the whisper
  // folder. A recogniser that is no program fails at start, while one that exits with 1, meets a
  // folder in the model's place, or writes no transcript fails afterwards.
  const std::vector<Case> cases = {
      {"bad base64", {}, "data:audio/webm;base64,AAA", "Не удалось декодировать base64: "},
      {"no recogniser", [](Transcribe& t) { fs::remove(t.resources->whisper_dir() / "whisper-cli"); }, "",
       "Встроенный движок распознавания не найден в " + whisper},
      {"no small model", [](Transcribe& t) { fs::remove(t.resources->whisper_dir() / "ggml-small-q5_1.bin"); }, "",
       "Встроенный движок распознавания не найден в " + whisper},
      {"no resource folder", [](Transcribe&) { ::setenv("NOVRA_RESOURCE_DIR", "relative", 1); }, "",
       "Не удалось определить каталог ресурсов: NOVRA_RESOURCE_DIR задаёт относительный путь: relative"},
      {"no ffmpeg", [](Transcribe& t) { ::setenv("PATH", (t.resources->root() / "empty").c_str(), 1); }, "",
       "Не удалось сконвертировать аудио (afconvert не справился, ffmpeg отсутствует)"},
      {"recogniser not a program",
       [](Transcribe& t) {
         fs::remove(t.resources->whisper_dir() / "whisper-cli");
         write_file(t.resources->whisper_dir() / "whisper-cli", "not a program");
       },
       "", "Не удалось запустить встроенный whisper: "},
      {"recogniser fails", scenario({{"exit", 1}}), "", "Не удалось распознать аудио"},
      {"model refused", [](Transcribe& t) { fs::remove(t.resources->whisper_dir() / "ggml-small-q5_1.bin");
                                            fs::create_directories(t.resources->whisper_dir() / "ggml-small-q5_1.bin"); },
       "", "Не удалось распознать аудио"},
      {"no transcript", scenario({{"write", false}}), "", "Не удалось прочитать результат: "},
  };
  // PATH is saved so that each case's change to it can be undone.
  const std::string path_before = std::getenv("PATH");
  for (const auto& c : cases) {
    // Each case gets fresh resources, because arrange steps delete or replace files in them.
    use_resources({});
    if (c.arrange) c.arrange(*this);
    // An empty payload stands for the real recording.
    auto got = speech::transcribe(c.payload.empty() ? webm_base64() : c.payload, "audio/webm", std::nullopt);
    ::setenv("NOVRA_RESOURCE_DIR", (home.path() / "app").c_str(), 1);
    ::setenv("PATH", path_before.c_str(), 1);
    // Both variables are restored just above, before any ASSERT can end the test, so a failing
    // case leaves neither changed for later cases.
    ASSERT_FALSE(got) << c.what;
    // An expected text ending in ": " is a prefix that must be followed by some detail from the
    // failing step.
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(got.error().starts_with(c.expected) && got.error().size() > c.expected.size())
          << c.what << ": " << got.error();
    else
      EXPECT_EQ(got.error(), c.expected) << c.what;
    // Every failure path removes its working files.
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

TEST_F(Transcribe, AnEmptyTranscriptIsAnEmptyAnswer) {
  // Whitespace alone trims to an empty string, which is still a success.
  resources->whisper_scenario({{"text", " \n "}});
  auto text = speech::transcribe(webm_base64(), "audio/webm", std::nullopt);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "");
}

TEST_F(Transcribe, CallsInTheSameMillisecondKeepTheirOwnFiles) {
  std::string payload = webm_base64();
  std::vector<std::thread> threads;
  // Each slot starts as a failure, so a slot no thread filled would fail the check below.
  std::vector<Result<std::string>> results(4, fail("not run"));
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = speech::transcribe(payload, "audio/webm", std::nullopt); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r && *r == "распознанный текст") << (r ? *r : r.error());
  std::set<std::string> bases;
  // Index 8 is the output base, as in kPlainArgs. Four distinct bases mean no two concurrent calls
  // shared working files.
  for (const auto& call : resources->whisper_calls()) bases.insert(call["args"][8].get<std::string>());
  EXPECT_EQ(bases.size(), results.size());
  EXPECT_TRUE(leftovers().empty());
}
