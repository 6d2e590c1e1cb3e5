// The pill and the lock screen in the real application (GTK and WebKitGTK
// under a private Xvfb, real X key presses): the global hot key brings the
// pill up recording from WebKit's synthetic microphone, the recording is
// recognised (the recogniser's stand-in), a further press sends it to a
// local agent (the fake claude) and the main window follows the turn; a PIN
// set on this computer puts the lock screen up at start, takes the PIN from
// the keyboard, keeps the pill's hot key off while locked, and five wrong
// PINs bring the wait. Pictures go to build/test-artifacts/desktop_chat/.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop_chat/window_rig.hpp"
#include "support/desktop_env.hpp"
#include "support/speech_rig.hpp"
#include "support/temp_home.hpp"

using namespace novra;
using novra::test::DesktopEnv;
using novra::test::js_string;
using novra::test::RealWindow;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kArtifacts = fs::path(NOVRA_TEST_BIN_DIR).parent_path() / "test-artifacts" / "desktop_chat";

std::string text_line(const std::string& t) {
  return json{{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", t}}}}}}}.dump();
}
std::string result_line(const std::string& session) {
  return json{{"type", "result"}, {"is_error", false}, {"session_id", session}, {"result", ""}}.dump();
}

// A command as the page sends it, from a probe body.
std::string call(const std::string& cmd, const json& args) {
  return "JSON.parse(await window.webkit.messageHandlers.novra.postMessage(" +
         js_string(json{{"cmd", cmd}, {"args", args}}.dump()) + "))";
}

}  // namespace

class DesktopPill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new DesktopEnv({.display = true}); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(env_->ok()) << env_->error();
    config_ = home_.path() / "claude-anna";
    fs::create_directories(config_);
    fs::create_directories(home_.data_dir());
    std::ofstream(home_.data_dir() / "agents.json") << json::array({
        {{"id", "anna"}, {"name", "Анна"}, {"role", "Юрист"}, {"model", "sonnet"}, {"status", "online"},
         {"avatarInitial", "А"}, {"color", "#6d5ef8"},
         {"connector", {{"kind", "local"}, {"configDir", config_.string()}}}},
    }).dump();
  }
  // The pill's hot key, pressed on the X server.
  void hot_key(RealWindow& w) { w.key("ctrl+shift+space"); }
  static void stop(RealWindow& w) {
    ASSERT_EQ(::kill(w.child().pid(), SIGTERM), 0);
    auto ended = w.child().wait_for(60s);
    ASSERT_TRUE(ended && ended->has_value());
  }

  static DesktopEnv* env_;
  test::TempHome home_;
  fs::path config_;
};
DesktopEnv* DesktopPill::env_ = nullptr;

TEST_F(DesktopPill, TheHotKeyRecordsTheRecognisedTextGoesToTheAgentAndTheMainWindowFollows) {
  std::ofstream(config_ / "scenario.json") << json{
      {"steps", json::array({{{"wait_file", "go"}, {"limit_ms", 60000}},
                             {{"line", text_line("Позвоню Анне завтра.")}}, {{"line", result_line("S1")}}})},
      {"exit_code", 0}}.dump();
  const fs::path res = home_.path() / "res";
  test::SpeechResources speech(res, {.text = "Позвони Анне завтра"});
  RealWindow w(*env_, home_.path(), kArtifacts,
               {"NOVRA_TEST_MOCK_CAPTURE=1", "NOVRA_RESOURCE_DIR=" + res.string()});
  ASSERT_EQ(w.start(), "");
  ASSERT_TRUE(w.wait_js("document.querySelector('.agent-row.selected[data-agent=\"anna\"]')")) << w.diagnosis();
  ASSERT_TRUE(w.wait_trace([](const json& j) { return j["kind"] == "loaded" && j["label"] == "pill"; }))
      << w.diagnosis();
  ASSERT_TRUE(w.wait_js("document.querySelector('#addr-name')?.textContent === 'Анна'", 60s, "pill"))
      << w.diagnosis();

  // The main window notes when the turn's first status arrives and when its
  // bubble shows, for the figure printed below.
  ASSERT_TRUE(w.js(R"(
    window.__turnSeen = {};
    const dispatch = window.__novraDispatch;
    window.__novraDispatch = (event, payload) => {
      if (event === 'chat-status' && !window.__turnSeen.status) window.__turnSeen.status = performance.now();
      return dispatch(event, payload);
    };
    new MutationObserver(() => {
      if (!window.__turnSeen.bubble && document.querySelector('#messages .msg-row.agent.streaming'))
        window.__turnSeen.bubble = performance.now();
    }).observe(document.querySelector('#messages'), { childList: true, subtree: true });
    return true;)"))
      << w.diagnosis();

  hot_key(w);
  ASSERT_TRUE(w.wait_trace([](const json& j) { return j["kind"] == "shown" && j["label"] == "pill"; }))
      << w.diagnosis();
  auto recording = w.wait_js("document.querySelector('#pill')?.dataset.activity === 'recording'", 60s, "pill");
  ASSERT_TRUE(recording) << w.js("return document.querySelector('#result-text')?.textContent;", "pill").value_or("?")
                         << w.diagnosis();
  auto asked = w.wait_trace([](const json& j) { return j["kind"] == "permission" && j["label"] == "pill"; });
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ((*asked)["what"], "microphone");
  EXPECT_EQ((*asked)["allowed"], true);
  ASSERT_TRUE(w.wait_js("/^0:0[1-9]$/.test(document.querySelector('#timer-text').textContent)", 60s, "pill"));
  EXPECT_TRUE(w.snapshot("pill-recording", "pill")) << w.last_error();

  hot_key(w);
  ASSERT_TRUE(w.wait_js("document.querySelector('#pill')?.dataset.mode === 'text'", 60s, "pill"))
      << w.js("return document.querySelector('#result-text')?.textContent;", "pill").value_or("?") << w.diagnosis();
  auto recognised = w.js("return document.querySelector('#text-body').innerText;", "pill");
  ASSERT_TRUE(recognised);
  EXPECT_EQ(*recognised, "Позвони Анне завтра");
  EXPECT_TRUE(w.snapshot("pill-text", "pill")) << w.last_error();

  // A third press sends it.
  hot_key(w);
  ASSERT_TRUE(w.wait_js("document.querySelector('#result-text')?.textContent === 'Отправлено: Анна'", 60s, "pill"))
      << w.diagnosis();
  EXPECT_TRUE(w.snapshot("pill-sent", "pill")) << w.last_error();
  // The main window follows the pill's turn in the open chat.
  ASSERT_TRUE(w.wait_js("window.__turnSeen.bubble", 60s))
      << w.js("return [document.querySelector('#messages').innerHTML.slice(-1500), window.__turnSeen];").value_or("?").dump();
  EXPECT_TRUE(w.snapshot("pill-main-running")) << w.last_error();
  std::ofstream(config_ / "go").flush();
  ASSERT_TRUE(w.wait_js("[...document.querySelectorAll('#messages .msg-row.agent:not(.streaming) .bubble')]"
                        ".some((b) => b.innerText.includes('Позвоню Анне завтра.'))"))
      << w.diagnosis();
  ASSERT_TRUE(w.wait_js("[...document.querySelectorAll('#messages .msg-row.user .bubble')]"
                        ".some((b) => b.innerText.trim() === 'Позвони Анне завтра')"))
      << w.diagnosis();
  EXPECT_TRUE(w.snapshot("pill-main-follows")) << w.last_error();
  auto seen = w.js("return window.__turnSeen;");
  ASSERT_TRUE(seen && seen->contains("status") && seen->contains("bubble")) << (seen ? seen->dump() : "?");
  std::printf("pill send: main window shows the turn %.0f ms after its first chat-status (goal: under 100 ms)\n",
              (*seen)["bubble"].get<double>() - (*seen)["status"].get<double>());

  // The pill hides itself after the send.
  ASSERT_TRUE(w.wait_js("document.querySelector('#pill')?.dataset.mode === 'recording'", 60s, "pill"));
  auto errors = w.js("return window.__novraPageErrors ?? null;", "pill");
  ASSERT_TRUE(errors);
  EXPECT_EQ(*errors, json::array()) << errors->dump(2);
  stop(w);
}

TEST_F(DesktopPill, WithAPinTheLockScreenComesFirstTakesTheKeyboardAndFiveWrongPinsBringTheWait) {
  {
    RealWindow w(*env_, home_.path(), kArtifacts);
    ASSERT_EQ(w.start(), "");
    auto set = w.js("return " + call("app_lock_set", {{"pin", "2468"}, {"current", nullptr}}) + ";");
    ASSERT_TRUE(set) << w.diagnosis();
    ASSERT_TRUE(set->contains("ok")) << set->dump();
    stop(w);
  }

  RealWindow w(*env_, home_.path(), kArtifacts);
  ASSERT_EQ(w.start(), "");
  ASSERT_TRUE(w.wait_js("document.querySelector('#applock:not(.hidden)')")) << w.diagnosis();
  ASSERT_TRUE(w.wait_js("document.querySelector('#agent-list .agent-row')")) << w.diagnosis();
  EXPECT_TRUE(w.snapshot("lock-start")) << w.last_error();
  // The pill's hot key does nothing while locked.
  hot_key(w);
  ASSERT_TRUE(w.click("#applock .applock-title")) << w.last_error();
  EXPECT_FALSE(w.wait_trace([](const json& j) { return j["kind"] == "emit" && j["event"] == "pill-toggle"; }, 3s));

  // The PIN from the keyboard.
  w.type("2468");
  ASSERT_TRUE(w.wait_js("document.querySelector('#applock.hidden')")) << w.diagnosis();
  auto flag = w.js("return " + call("app_lock_is_locked", json::object()) + ";");
  ASSERT_TRUE(flag);
  EXPECT_EQ(*flag, json({{"ok", false}}));
  stop(w);

  RealWindow again(*env_, home_.path(), kArtifacts);
  ASSERT_EQ(again.start(), "");
  ASSERT_TRUE(again.wait_js("document.querySelector('#applock:not(.hidden)')")) << again.diagnosis();
  ASSERT_TRUE(again.wait_js("document.querySelector('#agent-list .agent-row')")) << again.diagnosis();
  ASSERT_TRUE(again.click("#applock .applock-title")) << again.last_error();
  for (int i = 1; i <= 5; ++i) {
    again.type("1111");
    const std::string check = i < 5 ? "document.querySelector('#applock-hint')?.textContent === 'Неверный PIN-код. Осталось попыток: " +
                                          std::to_string(5 - i) + "'"
                                    : "/^Слишком много попыток\\. Подождите 0:[23]\\d$/.test(document.querySelector('#applock-hint')?.textContent ?? '')";
    ASSERT_TRUE(again.wait_js(check)) << again.diagnosis();
  }
  EXPECT_TRUE(again.snapshot("lock-wait")) << again.last_error();
  // Digits are not taken during the wait.
  again.type("2468");
  auto dots = again.js("return document.querySelectorAll('#applock .pin-dot.on').length;");
  ASSERT_TRUE(dots);
  EXPECT_EQ(*dots, 0);
  EXPECT_TRUE(again.js("return Boolean(document.querySelector('#applock:not(.hidden)'));").value_or(false));
  stop(again);
}
