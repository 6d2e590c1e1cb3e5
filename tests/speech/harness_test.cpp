// The speech commands through the command harness, set up the way the
// README tells browser tests to: a resource folder laid out by
// build/test-bin/speech_resources and named by NOVRA_RESOURCE_DIR.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include <nlohmann/json.hpp>

#include "audio.hpp"
#include "files/base64.hpp"
#include "shell/process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace novra;

namespace {

// NOVRA_TEST_BIN_DIR names the test-bin folder, so its parent is the build folder holding
// novra-harness.
const fs::path kBuild = fs::path(NOVRA_TEST_BIN_DIR).parent_path();

class SpeechHarness : public test::TempHomeTest {
 protected:
  // Runs the harness over `lines` and gives its answers (event lines left
  // out), in order.
  std::vector<json> run_harness(const std::vector<json>& lines) {
    // Each request is one JSON text per line on standard input.
    std::string input;
    for (const auto& line : lines) input += line.dump() + "\n";
    process::Invocation plan;
    plan.program = (kBuild / "novra-harness").string();
    // HOME points at the temporary home, so the harness's data folder is the fixture's; the
    // resource folder is the res folder the test lays out.
    plan.env = process::environment_with({{"HOME", home.path().string()},
                                          {"NOVRA_RESOURCE_DIR", (home.path() / "res").string()}});
    auto ran = process::run(plan, std::chrono::seconds(120), input);
    EXPECT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : ran.error().message);
    std::vector<json> answers;
    if (!ran) return answers;
    std::istringstream out(ran->out);
    for (std::string line; std::getline(out, line);) {
      // Parsing runs without exceptions, so a line that is not JSON becomes a discarded value.
      // That value is no object and is skipped, along with event lines.
      json parsed = json::parse(line, nullptr, false);
      if (parsed.is_object() && (parsed.contains("ok") || parsed.contains("err"))) answers.push_back(parsed);
    }
    return answers;
  }
};

}  // namespace

TEST_F(SpeechHarness, DictationAndVoicesWorkThroughTheCommands) {
  process::Invocation lay_out;
  lay_out.program = (kBuild / "test-bin" / "speech_resources").string();
  // --text sets the transcript the laid-out recogniser answers with, which answers[0] then
  // expects.
  lay_out.args = {(home.path() / "res").string(), "--text", "Позвони Анне завтра"};
  auto made = process::run(lay_out, std::chrono::seconds(30));
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().message);

  std::string webm = test::make_recording(home.path() / "mic.webm", 0.8, {"-c:a", "libopus"});
  std::string data_url = "data:audio/webm;codecs=opus;base64," + files::base64_encode(webm);
  auto answers = run_harness({
      {{"cmd", "transcribe"}, {"args", {{"audioBase64", data_url}, {"mime", "audio/webm;codecs=opus"}}}},
      {{"cmd", "transcribe"}, {"args", {{"audioBase64", "AAAA"}, {"mime", "audio/webm"}, {"prompt", "Анна"}}}},
      {{"cmd", "tts_voices"}},
      {{"cmd", "set_agent_voice"}, {"args", {{"agentId", "a"}, {"voice", "ru_RU-denis-medium"}}}},
      {{"cmd", "get_agent_voice"}, {"args", {{"agentId", "a"}}}},
      {{"cmd", "set_agent_voice"}, {"args", {{"agentId", "a"}, {"voice", "nope"}}}},
      {{"cmd", "tts_speak"}, {"args", {{"agentId", "a"}, {"text", "Готово."}}}},
      // A voice message kept in the file store carries its length.
      {{"cmd", "save_file"}, {"args", {{"dataBase64", files::base64_encode(webm)}, {"name", "voice.webm"}}}},
  });
  // There is one answer per request, in order. [1] fails because "AAAA" decodes to only 3 bytes,
  // too few to be a recording; [5] lists the available voices; [6] gives the path of a WAV in the
  // file store.
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(answers[0], json({{"ok", "Позвони Анне завтра"}}));
  EXPECT_EQ(answers[1], json({{"err", "no audio"}}));
  EXPECT_EQ(answers[2], json({{"ok", {"ru_RU-denis-medium", "ru_RU-dmitri-medium"}}}));
  EXPECT_EQ(answers[3], json({{"ok", nullptr}}));
  EXPECT_EQ(answers[4], json({{"ok", {{"override", "ru_RU-denis-medium"}, {"resolved", "ru_RU-denis-medium"}}}}));
  EXPECT_EQ(answers[5], json({{"err", "Неизвестный голос 'nope'. Доступные: ru_RU-denis-medium, ru_RU-dmitri-medium"}}));
  ASSERT_TRUE(answers[6].contains("ok")) << answers[6];
  std::string spoken = answers[6]["ok"];
  EXPECT_TRUE(spoken.starts_with((home.data_dir() / "files" / "tts-").string())) << spoken;
  EXPECT_TRUE(spoken.ends_with(".wav")) << spoken;
  ASSERT_TRUE(answers[7].contains("ok")) << answers[7];
  EXPECT_EQ(answers[7]["ok"]["kind"], "audio");
  // The recording is 0.8 s long, so about 800 ms is expected, within 30 ms.
  EXPECT_NEAR(answers[7]["ok"].value("durationMs", 0.0), 800, 30) << answers[7];
}
