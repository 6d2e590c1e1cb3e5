// Talking to agents in the real application window (GTK and WebKitGTK under
// a private Xvfb, no window manager, a private session bus): a message typed
// into the composer reaches a local agent (the fake claude) and its reply
// streams into the window and is stored; the demo agent answers; a message
// written while the agent cannot be reached waits in the outbox through a
// quit and a restart and then goes out; the window records voice when the
// platform has a microphone, and only its own pages may; a call whose
// arguments nest far too deep is refused on both of the page's roads and the
// window goes on; the pill's hot key records, recognises and sends while the
// main window follows the turn; a PIN puts the lock screen up at start; the
// agent-settings panel opens from the chat header, the files view lists the
// store and a PDF from it is drawn page by page in the document viewer by the
// PDF library's worker served from the embedded files.
// Pictures of each state are kept under
// build/test-artifacts/desktop_chat/.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A PDF of `pages` A4 pages with a line of text and a frame on each.
std::string make_pdf(int pages) {
  std::vector<std::string> objects(3);
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  std::string kids;
  for (int n = 1; n <= pages; ++n) {
    std::string text = "BT /F1 36 Tf 72 720 Td (Page " + std::to_string(n) + ") Tj ET 4 w 40 40 515 762 re S";
    objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
    std::size_t content = objects.size();
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(content) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    std::string n = std::to_string(o);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

json read_json(const fs::path& file) {
  std::ifstream in(file);
  json j = json::parse(in, nullptr, false);
  return j.is_discarded() ? json() : j;
}

std::vector<json> fake_claude_calls(const fs::path& config) {
  std::vector<json> out;
  std::ifstream in(config / "fake-claude-calls.jsonl");
  for (std::string line; std::getline(in, line);)
    if (json j = json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(j);
  return out;
}

// The texts of the stored history of one chat.
std::vector<std::pair<std::string, std::string>> stored(const fs::path& data, const std::string& id) {
  std::vector<std::pair<std::string, std::string>> out;
  json h = read_json(data / "history" / (id + ".json"));
  if (h.is_array())
    for (const json& m : h) out.emplace_back(m.value("role", ""), m.value("text", ""));
  return out;
}

// A page expression: the texts of the finished agent bubbles as read, white
// space folded.
constexpr char kAgentBubbles[] =
    "[...document.querySelectorAll('#messages .msg-row.agent:not(.streaming) .bubble')]"
    ".map((b) => b.innerText.replace(/\\s+/g, ' ').trim())";

std::string user_row(const std::string& text) {
  return "[...document.querySelectorAll('#messages .msg-row.user')].find((r) => r.querySelector('.bubble')?.innerText.trim() === " +
         js_string(text) + ")";
}

}  // namespace

class DesktopChat : public ::testing::Test {
 protected:
  // The keyboard types Latin text: xdotool types a letter outside the
  // layout by rebinding a key for it, and a busy client may read that key
  // before the binding changes.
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
        {{"id", "demo"}, {"name", "Демо"}, {"role", ""}, {"model", "haiku"}, {"status", "online"},
         {"avatarInitial", "Д"}, {"color", "#2f9e6b"}, {"connector", {{"kind", "mock"}}}},
    }).dump();
  }
  void scenario(const json& steps, int exit_code = 0) {
    std::ofstream(config_ / "scenario.json") << json{{"steps", steps}, {"exit_code", exit_code}}.dump();
  }
  void go(const std::string& name) { std::ofstream(config_ / name).flush(); }

  // Opens an agent's chat from the sidebar and writes a message into the
  // composer with the keyboard, sending it with Enter.
  void write_to(RealWindow& w, const std::string& agent, const std::string& text) {
    const std::string row = ".agent-row[data-agent=\"" + agent + "\"]";
    ASSERT_TRUE(w.wait_js("document.querySelector(" + js_string(row) + ")")) << w.diagnosis();
    ASSERT_TRUE(w.click(row)) << w.last_error();
    ASSERT_TRUE(w.wait_js("document.querySelector(" + js_string(row + ".selected") + ")")) << w.diagnosis();
    ASSERT_TRUE(w.click("#composer")) << w.last_error();
    ASSERT_TRUE(w.wait_js("document.activeElement?.id === 'composer'")) << w.diagnosis();
    w.type(text);
    ASSERT_TRUE(w.wait_js("document.querySelector('#composer').value === " + js_string(text)))
        << "typed: " << w.js("return document.querySelector('#composer').value;").value_or("?");
    w.key("Return");
    ASSERT_TRUE(w.wait_js(user_row(text))) << w.diagnosis();
    EXPECT_EQ(w.js("return document.querySelector('#composer').value;"), json(""));
  }

  // What the page threw or rejected without handling it, as the web view of
  // the desktop window runs it (its engine is not the browser tests').
  static void expect_no_page_errors(RealWindow& w) {
    auto errors = w.js("return window.__novraPageErrors ?? null;");
    ASSERT_TRUE(errors) << w.last_error();
    EXPECT_EQ(*errors, nlohmann::json::array()) << errors->dump(2);
  }

  static DesktopEnv* env_;
  test::TempHome home_;
  fs::path config_;
};
DesktopEnv* DesktopChat::env_ = nullptr;

TEST_F(DesktopChat, LocalAgentStreamsItsReplyIntoTheWindowAndTheDemoAgentAnswers) {
  // Each piece waits for the test's word, so every state can be looked at
  // however slow the machine is.
  scenario({{{"wait_file", "go-1"}},
            {{"line", text_line("Смотрю ")}},
            {{"wait_file", "go-2"}},
            {{"line", text_line("договор.\n\nРисков **два**.")}},
            {{"line", result_line("S1")}}});
  RealWindow w(*env_, home_.path(), kArtifacts);
  ASSERT_EQ(w.start(), "");

  // The streamed text is drawn once per animation frame: frames must run in
  // this window as it stands on the screen.
  EXPECT_EQ(w.js("return await new Promise((ok) => requestAnimationFrame(() => ok(document.visibilityState)));",
                 "main", 20s),
            json("visible"))
      << w.last_error();
  EXPECT_EQ(w.js("return navigator.onLine;"), json(true));

  ASSERT_NO_FATAL_FAILURE(write_to(w, "anna", "What about the contract?"));
  ASSERT_TRUE(w.wait_js("document.querySelector('#messages .msg-row.streaming .turn-label')?.innerText")) << w.diagnosis();
  EXPECT_TRUE(w.snapshot("local-thinking")) << w.last_error();

  go("go-1");
  auto piece = w.wait_js("document.querySelector('#messages .msg-row.streaming .stream-body')?.innerText.includes('Смотрю')"
                         " && document.querySelector('#messages .msg-row.streaming .turn-label').innerText");
  ASSERT_TRUE(piece) << w.diagnosis();
  EXPECT_EQ(*piece, "печатает…");
  EXPECT_TRUE(w.snapshot("local-streaming")) << w.last_error();

  go("go-2");
  ASSERT_TRUE(w.wait_js("!document.querySelector('#messages .msg-row.streaming') && " + std::string(kAgentBubbles) +
                        ".includes('Смотрю договор. Рисков два.')"))
      << w.diagnosis();
  EXPECT_EQ(w.js("return document.querySelector('#messages .msg-row.agent:last-child .bubble b')?.innerText;"),
            json("два"));
  EXPECT_TRUE(w.snapshot("local-replied")) << w.last_error();

  const auto anna = stored(home_.data_dir(), "anna");
  ASSERT_EQ(anna.size(), 2u);
  EXPECT_EQ(anna[0], std::make_pair(std::string("user"), std::string("What about the contract?")));
  EXPECT_EQ(anna[1], std::make_pair(std::string("agent"), std::string("Смотрю договор.\n\nРисков **два**.")));
  const auto calls = fake_claude_calls(config_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"].back(), "What about the contract?");

  // The demo agent answers in the same window.
  ASSERT_NO_FATAL_FAILURE(write_to(w, "demo", "Hello, demo"));
  const std::string demo_reply =
      "Демо-ответ: получил \"Hello, demo\". (Подключите реального агента через кнопку «Подключить агента».)";
  ASSERT_TRUE(w.wait_js("!document.querySelector('#messages .msg-row.streaming') && " + std::string(kAgentBubbles) +
                        ".includes(" + js_string(demo_reply) + ")"))
      << w.diagnosis();
  EXPECT_TRUE(w.snapshot("demo-replied")) << w.last_error();
  const auto demo = stored(home_.data_dir(), "demo");
  ASSERT_EQ(demo.size(), 2u);
  EXPECT_EQ(demo[0].second, "Hello, demo");
  EXPECT_EQ(demo[1].second, demo_reply);

  // Without a microphone (no sound hardware here, no synthetic one asked
  // for) the page learns why, which the composer shows after "Нет доступа к
  // микрофону:".
  auto denied = w.js(
      "try { await navigator.mediaDevices.getUserMedia({ audio: true }); return 'granted'; }"
      " catch (e) { return String(e?.message || e?.name || ''); }");
  ASSERT_TRUE(denied) << w.last_error();
  EXPECT_NE(*denied, "granted");
  EXPECT_NE(*denied, "");

  expect_no_page_errors(w);
  // Ending the program the way a session does (SIGTERM) is an orderly exit.
  ASSERT_EQ(::kill(w.child().pid(), SIGTERM), 0);
  auto ended = w.child().wait_for(60s);
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->exit_code, 0);
}

// The native side stores the message before the agent runs, so a message
// whose agent could not be reached is already in the history: it must still
// wait in the outbox through a restart and go out afterwards.
TEST_F(DesktopChat, MessageWrittenWhileTheAgentIsUnreachableWaitsThroughARestartAndThenGoesOut) {
  // The agent's program cannot reach its service.
  scenario({{{"err", "API Error: connect ECONNREFUSED 127.0.0.1:443 (connection refused)"}}}, 1);
  {
    RealWindow w(*env_, home_.path(), kArtifacts);
    ASSERT_EQ(w.start(), "");
    ASSERT_NO_FATAL_FAILURE(write_to(w, "anna", "Sent while offline"));
    ASSERT_TRUE(w.wait_js("document.querySelector('#messages .msg-row.notice-error .notice-text')?.innerText === "
                          "'Связь пропала. Проверьте интернет и повторите.'"))
        << w.diagnosis();
    ASSERT_TRUE(w.wait_js("JSON.parse(localStorage.getItem('novra.outbox:local') ?? '[]')[0]?.dispatched === false"))
        << w.diagnosis();
    auto outbox = w.js("return JSON.parse(localStorage.getItem('novra.outbox:local'));");
    ASSERT_TRUE(outbox && outbox->is_array() && outbox->size() == 1) << (outbox ? outbox->dump() : w.last_error());
    EXPECT_EQ((*outbox)[0]["text"], "Sent while offline");
    EXPECT_EQ((*outbox)[0]["dispatched"], false);
    EXPECT_GE((*outbox)[0]["tries"].get<int>(), 1);
    EXPECT_TRUE(w.snapshot("outbox-waiting")) << w.last_error();
    expect_no_page_errors(w);

    // Quit at once: what the page stored must outlive the process.
    ASSERT_EQ(::kill(w.child().pid(), SIGTERM), 0);
    auto ended = w.child().wait_for(60s);
    ASSERT_TRUE(ended && ended->has_value());
    EXPECT_EQ((*ended)->exit_code, 0);
  }
  const std::size_t tried = fake_claude_calls(config_).size();
  ASSERT_GE(tried, 1u);

  // The service is back; the next start sends the message by itself.
  scenario({{{"wait_file", "go"}}, {{"line", text_line("Дошло.")}}, {{"line", result_line("S2")}}});
  RealWindow again(*env_, home_.path(), kArtifacts);
  ASSERT_EQ(again.start(), "");
  ASSERT_TRUE(DesktopEnv::wait_until([&] { return fake_claude_calls(config_).size() > tried; }, 90s))
      << again.js("return localStorage.getItem('novra.outbox:local');").value_or("?") << again.diagnosis();
  EXPECT_EQ(fake_claude_calls(config_).back()["argv"].back(), "Sent while offline");
  ASSERT_TRUE(again.wait_js(user_row("Sent while offline"))) << again.diagnosis();
  EXPECT_TRUE(again.snapshot("outbox-after-restart")) << again.last_error();
  go("go");
  ASSERT_TRUE(again.wait_js(std::string(kAgentBubbles) + ".includes('Дошло.')")) << again.diagnosis();
  ASSERT_TRUE(again.wait_js("JSON.parse(localStorage.getItem('novra.outbox:local') ?? '[]').length === 0"))
      << again.diagnosis();
  ASSERT_TRUE(again.wait_js(user_row("Sent while offline") + "?.dataset.mark === 'read'")) << again.diagnosis();
  EXPECT_TRUE(again.snapshot("outbox-sent")) << again.last_error();
  expect_no_page_errors(again);

  // Stored once, however often it was tried.
  int copies = 0;
  for (const auto& [role, text] : stored(home_.data_dir(), "anna")) copies += role == "user" && text == "Sent while offline";
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(stored(home_.data_dir(), "anna").back(), std::make_pair(std::string("agent"), std::string("Дошло.")));
}

TEST_F(DesktopChat, OnlyTheMicrophoneOpensAndRecordingWorksWhereThePlatformCanRecord) {
  // WebKit's synthetic microphone stands in for sound hardware.
  const fs::path res = home_.path() / "res";
  test::SpeechResources speech(res, {.text = "Позвони Анне завтра"});
  RealWindow w(*env_, home_.path(), kArtifacts,
               {"NOVRA_TEST_MOCK_CAPTURE=1", "NOVRA_RESOURCE_DIR=" + res.string()});
  ASSERT_EQ(w.start(), "");
  // Capture needs the page to have the focus, as a person's click gives it.
  ASSERT_TRUE(w.click("#composer")) << w.last_error();

  // The composer's request: no echo cancellation, noise suppression or gain
  // control.
  auto opened = w.js(R"(
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
    window.__voice = stream;
    return stream.getAudioTracks().map((t) => t.readyState);)");
  ASSERT_TRUE(opened) << w.diagnosis();
  EXPECT_EQ(*opened, json::array({"live"}));
  auto asked = w.wait_trace([](const json& j) { return j["kind"] == "permission" && j["what"] == "microphone"; });
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ((*asked)["label"], "main");
  EXPECT_EQ((*asked)["allowed"], true);

  // The composer records with the first type the recorder takes, else its
  // default, and hands the recording to `transcribe`. Where this WebKit's
  // recorder cannot encode (WebKitGTK 2.50 on GStreamer 1.22 takes no type
  // at all), starting the recorder fails with a reason the composer shows.
  auto recorded = w.js(R"(
    const stream = window.__voice;
    const type = ['audio/mp4', 'audio/webm', 'audio/ogg', 'audio/wav'].find((t) => MediaRecorder.isTypeSupported(t));
    const chunks = [];
    let rec, stopped;
    try {
      rec = new MediaRecorder(stream, type ? { mimeType: type } : undefined);
      rec.ondataavailable = (e) => e.data.size && chunks.push(e.data);
      stopped = new Promise((ok) => (rec.onstop = ok));
      rec.start();
    } catch (e) {
      stream.getTracks().forEach((t) => t.stop());
      return { type: type ?? null, failed: e.name, message: e.message };
    }
    await new Promise((ok) => setTimeout(ok, 1500));
    rec.stop();
    await stopped;
    stream.getTracks().forEach((t) => t.stop());
    const blob = new Blob(chunks, { type: rec.mimeType || type || 'audio/webm' });
    const dataUrl = await new Promise((ok) => { const r = new FileReader(); r.onload = () => ok(r.result); r.readAsDataURL(blob); });
    const ipc = window.webkit.messageHandlers.novra;
    const reply = JSON.parse(await ipc.postMessage(JSON.stringify({ cmd: 'transcribe', args: { audioBase64: dataUrl, mime: blob.type } })));
    return { type: type ?? null, size: blob.size, reply };)",
                       "main", 60s);
  ASSERT_TRUE(recorded) << w.diagnosis();
  if (recorded->contains("failed")) {
    EXPECT_EQ((*recorded)["type"], nullptr) << recorded->dump();
    EXPECT_EQ((*recorded)["failed"], "NotSupportedError") << recorded->dump();
    EXPECT_NE((*recorded)["message"], "") << recorded->dump();
    // The microphone's samples still reach the page through Web Audio, from
    // which a recording can be made.
    auto sampled = w.js(R"(
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
      const ctx = new AudioContext();
      await ctx.resume();
      const source = ctx.createMediaStreamSource(stream);
      const tap = ctx.createScriptProcessor(4096, 1, 1);
      const parts = [];
      tap.onaudioprocess = (e) => parts.push(new Float32Array(e.inputBuffer.getChannelData(0)));
      source.connect(tap);
      tap.connect(ctx.destination);
      await new Promise((ok) => setTimeout(ok, 1500));
      source.disconnect();
      tap.disconnect();
      stream.getTracks().forEach((t) => t.stop());
      await ctx.close();
      const n = parts.reduce((a, p) => a + p.length, 0);
      const loud = parts.some((p) => p.some((v) => v !== 0));
      return { samples: n, loud };)",
                        "main", 60s);
    ASSERT_TRUE(sampled) << w.diagnosis();
    EXPECT_GT((*sampled)["samples"].get<int>(), 0) << sampled->dump();
    EXPECT_EQ((*sampled)["loud"], true) << sampled->dump();
  } else {
    EXPECT_GT((*recorded)["size"].get<int>(), 0) << recorded->dump();
    EXPECT_EQ((*recorded)["reply"], json({{"ok", "Позвони Анне завтра"}})) << recorded->dump();
  }

  // The camera stays closed even to the application's own page.
  auto camera = w.js(
      "try { const s = await navigator.mediaDevices.getUserMedia({ video: true }); s.getTracks().forEach((t) => t.stop());"
      " return 'granted'; } catch (e) { return e.name; }");
  ASSERT_TRUE(camera) << w.last_error();
  EXPECT_EQ(*camera, "NotAllowedError");
  auto refused = w.wait_trace([](const json& j) { return j["kind"] == "permission" && j["what"] == "camera"; });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["allowed"], false);
  expect_no_page_errors(w);
}

static std::string app_log_of(const fs::path& data_dir) {
  std::ifstream in(data_dir / "logs" / "app.log", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A spoken answer plays in the page; the page must go on working while and
// after it plays, also where no sound server runs (as on this machine).
TEST_F(DesktopChat, ASpokenAnswerPlaysAndTheWindowGoesOn) {
  const fs::path res = home_.path() / "res";
  test::SpeechResources speech(res);
  nlohmann::json agents = nlohmann::json::parse(std::ifstream(home_.data_dir() / "agents.json"));
  agents[0]["settings"] = {{"voice_replies", true}};
  std::ofstream(home_.data_dir() / "agents.json") << agents.dump();

  scenario({{{"line", text_line("Готово, договор проверен.")}}, {{"line", result_line("S1")}}});
  RealWindow w(*env_, home_.path(), kArtifacts, {"NOVRA_RESOURCE_DIR=" + res.string()});
  ASSERT_EQ(w.start(), "");
  // Notes the sounds the page decodes and starts, and the media elements it
  // would play (which this web view refuses without a click).
  ASSERT_TRUE(w.js(R"(
    window.__plays = [];
    const decode = AudioContext.prototype.decodeAudioData;
    AudioContext.prototype.decodeAudioData = function (...args) {
      return decode.apply(this, args).then((b) => (window.__plays.push("decoded " + b.duration.toFixed(1)), b),
        (e) => { window.__plays.push("undecodable: " + e); throw e; });
    };
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...args) {
      window.__plays.push("started");
      return start.apply(this, args);
    };
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      window.__plays.push("media element");
      return play.call(this);
    };
    return true;)"))
      << w.last_error();
  ASSERT_NO_FATAL_FAILURE(write_to(w, "anna", "Check it"));
  ASSERT_TRUE(w.wait_js(std::string(kAgentBubbles) + ".includes('Готово, договор проверен.')")) << w.diagnosis();
  ASSERT_TRUE(DesktopEnv::wait_until(
      [&] { return app_log_of(home_.data_dir()).find("piper ok agent=anna") != std::string::npos; }, 60s))
      << w.diagnosis();
  ASSERT_TRUE(w.wait_js("window.__plays.includes('started')")) << w.js("return window.__plays;").value_or("?");
  auto plays = w.js("return window.__plays;");
  ASSERT_TRUE(plays) << w.last_error();
  EXPECT_EQ(plays->size(), 2u) << plays->dump();
  EXPECT_TRUE((*plays)[0].get<std::string>().starts_with("decoded ")) << plays->dump();

  // The next message goes out and its answer is drawn while the first is
  // being played.
  scenario({{{"line", text_line("И второй ответ.")}}, {{"line", result_line("S2")}}});
  ASSERT_NO_FATAL_FAILURE(write_to(w, "anna", "And now?"));
  ASSERT_TRUE(w.wait_js(std::string(kAgentBubbles) + ".includes('И второй ответ.')")) << w.diagnosis();
  EXPECT_TRUE(w.snapshot("spoken-answer")) << w.last_error();
  expect_no_page_errors(w);
}

// Files chosen with the composer's attach button through the web view's own
// file chooser (a GTK dialog: its location field takes a typed path) are
// listed above the field, go out with the message to the agent, and the
// picture is drawn as a thumbnail in the sent row.
TEST_F(DesktopChat, FilesChosenWithTheAttachButtonGoOutWithTheMessage) {
  const fs::path in = home_.path() / "in";
  fs::create_directories(in);
  RealWindow w(*env_, home_.path(), kArtifacts);
  w.tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x100:rate=1",
                    "-frames:v", "1", (in / "scheme.png").string(), "-y"});
  ASSERT_TRUE(fs::exists(in / "scheme.png"));
  std::ofstream(in / "plan.txt") << "step 1\nstep 2\n";
  // A message with files runs the agent with one JSON answer.
  const json answer = {{"type", "result"}, {"is_error", false}, {"session_id", "S1"}, {"result", "Файл получил."}};
  std::ofstream(config_ / "scenario.json")
      << json{{"steps", json::array()}, {"exit_code", 0},
              {"json", {{"steps", {{{"line", answer.dump()}}}}, {"exit_code", 0}}}}.dump();
  ASSERT_EQ(w.start(), "");
  const std::string main = w.x_window("NOVRA Raveve");
  ASSERT_TRUE(w.wait_js("document.querySelector('.agent-row[data-agent=\"anna\"]')")) << w.diagnosis();
  ASSERT_TRUE(w.click(".agent-row[data-agent=\"anna\"]")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('.agent-row[data-agent=\"anna\"].selected')")) << w.diagnosis();

  int chosen = 0;
  for (const fs::path& file : {in / "scheme.png", in / "plan.txt"}) {
    ASSERT_TRUE(w.click("#attach-btn")) << w.last_error();
    std::string dialog;
    ASSERT_TRUE(DesktopEnv::wait_until(
        [&] {
          std::string ids = w.tool("xdotool", {"search", "--onlyvisible", "--name", "^Select File"});
          dialog = ids.substr(0, ids.find('\n'));
          return !dialog.empty();
        },
        30s))
        << "no file chooser; windows: " << w.tool("xdotool", {"search", "--onlyvisible", "--name", "."});
    if (!chosen) {
      EXPECT_TRUE(w.snapshot("attach-chooser-open")) << w.last_error();
    }
    // No window manager gives the dialog the keyboard: it is given here.
    w.tool("xdotool", {"windowfocus", "--sync", dialog});
    w.key("ctrl+l");
    w.type(file.string());
    // On a busy machine the location field can open after the first keys
    // were typed, losing the start of the path; by now the field has the
    // keyboard, so the whole path is typed again over what it holds.
    w.key("ctrl+a");
    w.type(file.string());
    // The location field may take the first Enter for its completion; the
    // dialog is asked again until it has closed.
    const auto closed = [&] { return w.tool("xdotool", {"search", "--onlyvisible", "--name", "^Select File"}).empty(); };
    for (int tries = 0; tries < 12 && !closed(); ++tries) {
      // Sent to the dialog itself, so an Enter never reaches the page.
      w.tool("xdotool", {"key", "--window", dialog, "Return"});
      DesktopEnv::wait_until(closed, 1500ms);
    }
    ASSERT_TRUE(closed())
        << "the chooser stayed open";
    ++chosen;
    ASSERT_TRUE(w.wait_js("document.querySelectorAll('#attach-preview .attach-chip:not(.storing)').length === " +
                          std::to_string(chosen)))
        << w.js("return document.querySelector('#attach-preview')?.outerHTML;").value_or("?") << w.diagnosis();
  }
  auto names = w.js("return [...document.querySelectorAll('#attach-preview .attach-chip-name')].map((e) => e.innerText.trim());");
  EXPECT_EQ(names, json::array({"scheme.png", "plan.txt"}));
  EXPECT_TRUE(w.snapshot("attach-chosen")) << w.last_error();

  if (!main.empty()) w.tool("xdotool", {"windowfocus", "--sync", main});
  ASSERT_TRUE(w.click("#composer")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.activeElement?.id === 'composer'")) << w.diagnosis();
  w.type("See the files");
  ASSERT_TRUE(w.wait_js("document.querySelector('#composer').value === 'See the files'")) << w.diagnosis();
  w.key("Return");
  ASSERT_TRUE(w.wait_js(std::string(kAgentBubbles) + ".includes('Файл получил.')")) << w.diagnosis();
  EXPECT_TRUE(w.wait_js("document.querySelector('#attach-preview').classList.contains('hidden')")) << w.diagnosis();
  const auto calls = fake_claude_calls(config_);
  ASSERT_EQ(calls.size(), 1u);
  const std::string prompt = calls[0]["argv"].back();
  EXPECT_NE(prompt.find("See the files"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("scheme.png"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("plan.txt"), std::string::npos) << prompt;
  json history = read_json(home_.data_dir() / "history" / "anna.json");
  ASSERT_TRUE(history.is_array() && !history.empty()) << history.dump();
  json names_stored = json::array();
  for (const json& a : history[0].value("attachments", json::array())) names_stored.push_back(a.value("name", ""));
  EXPECT_EQ(names_stored, json::array({"scheme.png", "plan.txt"}));
  // The picture is drawn from the stored file, at its own size.
  auto drawn = w.wait_js(
      "(() => { const img = document.querySelector('#messages .msg-row.user .att-thumb:not(.loading) img');"
      " return img && img.complete && img.naturalWidth; })()",
      30s);
  ASSERT_TRUE(drawn) << w.diagnosis();
  EXPECT_EQ(*drawn, 160);
  EXPECT_TRUE(w.snapshot("attach-sent")) << w.last_error();
  // A press on the thumbnail opens the picture in the viewer; Escape closes it.
  ASSERT_TRUE(w.click("#messages .msg-row.user .att-thumb")) << w.last_error();
  ASSERT_TRUE(w.wait_js("(() => { const img = document.querySelector('#lightbox:not(.hidden) #lb-img');"
                        " return img && img.complete && img.naturalWidth === 160; })()",
                        20s))
      << w.diagnosis();
  EXPECT_TRUE(w.snapshot("attach-viewer")) << w.last_error();
  w.key("Escape");
  EXPECT_TRUE(w.wait_js("document.querySelector('#lightbox').classList.contains('hidden')")) << w.diagnosis();
  expect_no_page_errors(w);
}

// What a person does with rows and the composer's menus, as this web view
// runs it: reply quotes the message, copy reaches the desktop's clipboard,
// delete asks first and takes the message out of the stored history, the
// emoji menu inserts at the caret and the command menu fills a prompt.
TEST_F(DesktopChat, RowActionsAndComposerMenusWorkInTheWindow) {
  scenario({{{"line", text_line("Срок — пятница.")}}, {{"line", result_line("S1")}}});
  RealWindow w(*env_, home_.path(), kArtifacts);
  ASSERT_EQ(w.start(), "");
  ASSERT_NO_FATAL_FAILURE(write_to(w, "anna", "When is it due?"));
  ASSERT_TRUE(w.wait_js(std::string(kAgentBubbles) + ".includes('Срок — пятница.')")) << w.diagnosis();
  const std::string agent_row = "#messages .msg-row.agent:not(.streaming)";

  // Copy: the text is on the desktop's clipboard, as the shell reads it.
  ASSERT_TRUE(w.click(agent_row + " .msg-act[data-act=\"copy\"]")) << w.last_error();
  auto copied = w.wait_js(
      "window.webkit.messageHandlers.novra.postMessage(JSON.stringify({ cmd: 'plugin:clipboard-manager|read_text', args: {} }))"
      ".then((r) => (window.__clip = JSON.parse(r).ok)) && window.__clip === 'Срок — пятница.'",
      20s);
  EXPECT_TRUE(copied) << w.js("return window.__clip ?? null;").value_or("?") << w.diagnosis();

  // Reply: the quote bar names the message and what goes out quotes it.
  ASSERT_TRUE(w.click(agent_row + " .msg-act[data-act=\"reply\"]")) << w.last_error();
  ASSERT_TRUE(w.wait_js("!document.querySelector('#reply-bar').classList.contains('hidden') && "
                        "document.activeElement?.id === 'composer' && "
                        "document.querySelector('#reply-bar-text').innerText.includes('Срок')"))
      << w.diagnosis();
  EXPECT_TRUE(w.snapshot("row-reply-bar")) << w.last_error();
  scenario({{{"line", text_line("Да, пятница.")}}, {{"line", result_line("S2")}}});
  w.type("Friday then");
  ASSERT_TRUE(w.wait_js("document.querySelector('#composer').value === 'Friday then'")) << w.diagnosis();
  w.key("Return");
  ASSERT_TRUE(w.wait_js(std::string(kAgentBubbles) + ".includes('Да, пятница.')")) << w.diagnosis();
  EXPECT_TRUE(w.wait_js("document.querySelector('#reply-bar').classList.contains('hidden')")) << w.diagnosis();
  auto calls = fake_claude_calls(config_);
  ASSERT_EQ(calls.size(), 2u);
  const std::string quoted = calls[1]["argv"].back();
  EXPECT_TRUE(quoted.starts_with("> ")) << quoted;
  EXPECT_NE(quoted.find("Срок — пятница."), std::string::npos) << quoted;
  EXPECT_NE(quoted.find("Friday then"), std::string::npos) << quoted;

  // Delete asks first; confirmed, the stored history loses the message.
  ASSERT_EQ(stored(home_.data_dir(), "anna").size(), 4u);
  const std::string first = user_row("When is it due?");
  ASSERT_TRUE(w.wait_js(first + "?.querySelector('.msg-act[data-act=\"delete\"]')")) << w.diagnosis();
  ASSERT_TRUE(w.js("const row = " + first + "; row.setAttribute('data-test-row', '1'); return true;")) << w.last_error();
  ASSERT_TRUE(w.click("[data-test-row] .msg-act[data-act=\"delete\"]")) << w.last_error();
  ASSERT_TRUE(w.wait_js("!document.querySelector('#confirm-modal').classList.contains('hidden')")) << w.diagnosis();
  EXPECT_TRUE(w.snapshot("row-delete-confirm")) << w.last_error();
  EXPECT_EQ(stored(home_.data_dir(), "anna").size(), 4u);
  ASSERT_TRUE(w.click("#confirm-ok")) << w.last_error();
  ASSERT_TRUE(DesktopEnv::wait_until([&] { return stored(home_.data_dir(), "anna").size() == 3u; }, 20s))
      << w.diagnosis();
  EXPECT_EQ(stored(home_.data_dir(), "anna")[0], std::make_pair(std::string("agent"), std::string("Срок — пятница.")));
  ASSERT_TRUE(w.wait_js("!(" + first + ")")) << w.diagnosis();

  // The emoji menu inserts where the caret is.
  ASSERT_TRUE(w.click("#composer")) << w.last_error();
  w.type("Thanks ");
  ASSERT_TRUE(w.wait_js("document.querySelector('#composer').value === 'Thanks '")) << w.diagnosis();
  ASSERT_TRUE(w.click("#emoji-btn")) << w.last_error();
  ASSERT_TRUE(w.wait_js("!document.querySelector('#emoji-menu').classList.contains('hidden') && "
                        "document.querySelector('#emoji-menu [data-emoji]')"))
      << w.diagnosis();
  EXPECT_TRUE(w.snapshot("composer-emoji-menu")) << w.last_error();
  auto emoji = w.js("return document.querySelector('#emoji-menu [data-emoji]').dataset.emoji;");
  ASSERT_TRUE(emoji && emoji->is_string()) << w.last_error();
  ASSERT_TRUE(w.click("#emoji-menu [data-emoji]")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('#composer').value === " + js_string("Thanks " + emoji->get<std::string>())))
      << w.js("return document.querySelector('#composer').value;").value_or("?");
  EXPECT_TRUE(w.wait_js("document.querySelector('#emoji-menu').classList.contains('hidden') && "
                        "document.activeElement?.id === 'composer'"))
      << w.diagnosis();

  // The command menu: "/" lists the commands, Tab takes the first one's prompt.
  ASSERT_TRUE(w.js("const c = document.querySelector('#composer'); c.select(); return true;")) << w.last_error();
  w.key("BackSpace");
  ASSERT_TRUE(w.wait_js("document.querySelector('#composer').value === ''")) << w.diagnosis();
  w.type("/");
  ASSERT_TRUE(w.wait_js("!document.querySelector('#slash-menu').classList.contains('hidden') && "
                        "document.querySelectorAll('#slash-menu .slash-item').length > 1"))
      << w.diagnosis();
  EXPECT_TRUE(w.snapshot("composer-command-menu")) << w.last_error();
  w.key("Tab");
  ASSERT_TRUE(w.wait_js("document.querySelector('#composer').value === "
                        "'Сделай короткий сводный отчёт по последней задаче: что сделано, результат, что дальше.'"))
      << w.js("return document.querySelector('#composer').value;").value_or("?");
  EXPECT_TRUE(w.wait_js("document.querySelector('#slash-menu').classList.contains('hidden')")) << w.diagnosis();
  EXPECT_TRUE(w.snapshot("composer-command-chosen")) << w.last_error();
  expect_no_page_errors(w);
}

TEST_F(DesktopChat, DeeplyNestedCommandArgumentsAreRefusedAndTheWindowGoesOn) {
  RealWindow w(*env_, home_.path(), kArtifacts);
  ASSERT_EQ(w.start(), "");
  // Both roads of a page's calls: the message channel and the "ipc:" scheme.
  auto answers = w.js(R"(
    const deep = '{"a":'.repeat(100000) + "1" + "}".repeat(100000);
    const post = async (text) => JSON.parse(await window.webkit.messageHandlers.novra.postMessage(text));
    const prefix = '{"cmd":"list_agents","args":';
    const message = await post(prefix + deep + "}");
    const res = await fetch("ipc://localhost/list_agents",
                            { method: "POST", headers: { "Content-Type": "application/json" }, body: deep });
    const scheme = { status: res.status, answer: JSON.parse(await res.text()) };
    const after = await post(JSON.stringify({ cmd: "list_agents", args: {} }));
    return { message, column: prefix.length + 631, scheme, agents: (after.ok ?? []).map((a) => a.id) };
  )");
  ASSERT_TRUE(answers) << w.last_error() << w.diagnosis();
  EXPECT_EQ((*answers)["message"],
            json({{"err", "recursion limit exceeded at line 1 column " + std::to_string((*answers)["column"].get<int>())}}));
  EXPECT_EQ((*answers)["scheme"],
            json({{"status", 400}, {"answer", {{"err", "recursion limit exceeded at line 1 column 636"}}}}));
  EXPECT_EQ((*answers)["agents"], json({"anna", "demo"}));
  expect_no_page_errors(w);
}

// The pill and the lock screen: the global hot key (a real X key press)
// brings the pill up recording from WebKit's synthetic microphone, the
// recording is recognised (the recogniser's stand-in), a further press sends
// it to the local agent and the main window follows the turn; a PIN set on
// this computer puts the lock screen up at start, takes the PIN from the
// keyboard, keeps the pill's hot key off while locked, and five wrong PINs
// bring the wait.

namespace {

constexpr char kPillHotKey[] = "ctrl+shift+space";

// A command as the page sends it, from a probe body.
std::string page_call(const std::string& cmd, const json& args) {
  return "JSON.parse(await window.webkit.messageHandlers.novra.postMessage(" +
         js_string(json{{"cmd", cmd}, {"args", args}}.dump()) + "))";
}

// Ends the application the way a session does.
void end(RealWindow& w) {
  ASSERT_EQ(::kill(w.child().pid(), SIGTERM), 0);
  auto ended = w.child().wait_for(60s);
  ASSERT_TRUE(ended && ended->has_value());
}

}  // namespace

TEST_F(DesktopChat, TheHotKeyRecordsTheRecognisedTextGoesToTheAgentAndTheMainWindowFollows) {
  scenario(json::array({{{"wait_file", "go"}, {"limit_ms", 60000}},
                        {{"line", text_line("Позвоню Анне завтра.")}}, {{"line", result_line("S1")}}}));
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

  w.key(kPillHotKey);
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

  w.key(kPillHotKey);
  ASSERT_TRUE(w.wait_js("document.querySelector('#pill')?.dataset.mode === 'text'", 60s, "pill"))
      << w.js("return document.querySelector('#result-text')?.textContent;", "pill").value_or("?") << w.diagnosis();
  auto recognised = w.js("return document.querySelector('#text-body').innerText;", "pill");
  ASSERT_TRUE(recognised);
  EXPECT_EQ(*recognised, "Позвони Анне завтра");
  EXPECT_TRUE(w.snapshot("pill-text", "pill")) << w.last_error();

  // A third press sends it.
  w.key(kPillHotKey);
  ASSERT_TRUE(w.wait_js("document.querySelector('#result-text')?.textContent === 'Отправлено: Анна'", 60s, "pill"))
      << w.diagnosis();
  EXPECT_TRUE(w.snapshot("pill-sent", "pill")) << w.last_error();
  // The main window follows the pill's turn in the open chat.
  ASSERT_TRUE(w.wait_js("window.__turnSeen.bubble", 60s))
      << w.js("return [document.querySelector('#messages').innerHTML.slice(-1500), window.__turnSeen];").value_or("?").dump();
  EXPECT_TRUE(w.snapshot("pill-main-running")) << w.last_error();
  go("go");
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
  expect_no_page_errors(w);
  auto errors = w.js("return window.__novraPageErrors ?? null;", "pill");
  ASSERT_TRUE(errors);
  EXPECT_EQ(*errors, json::array()) << errors->dump(2);
  end(w);
}

TEST_F(DesktopChat, WithAPinTheLockScreenComesFirstTakesTheKeyboardAndFiveWrongPinsBringTheWait) {
  {
    RealWindow w(*env_, home_.path(), kArtifacts);
    ASSERT_EQ(w.start(), "");
    auto set = w.js("return " + page_call("app_lock_set", {{"pin", "2468"}, {"current", nullptr}}) + ";");
    ASSERT_TRUE(set) << w.diagnosis();
    ASSERT_TRUE(set->contains("ok")) << set->dump();
    end(w);
  }

  RealWindow w(*env_, home_.path(), kArtifacts);
  ASSERT_EQ(w.start(), "");
  ASSERT_TRUE(w.wait_js("document.querySelector('#applock:not(.hidden)')")) << w.diagnosis();
  ASSERT_TRUE(w.wait_js("document.querySelector('#agent-list .agent-row')")) << w.diagnosis();
  EXPECT_TRUE(w.snapshot("lock-start")) << w.last_error();
  // The pill's hot key does nothing while locked.
  w.key(kPillHotKey);
  ASSERT_TRUE(w.click("#applock .applock-title")) << w.last_error();
  EXPECT_FALSE(w.wait_trace([](const json& j) { return j["kind"] == "emit" && j["event"] == "pill-toggle"; }, 3s));

  // The PIN from the keyboard.
  w.type("2468");
  ASSERT_TRUE(w.wait_js("document.querySelector('#applock.hidden')")) << w.diagnosis();
  auto flag = w.js("return " + page_call("app_lock_is_locked", json::object()) + ";");
  ASSERT_TRUE(flag);
  EXPECT_EQ(*flag, json({{"ok", false}}));
  end(w);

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
  end(again);
}

TEST_F(DesktopChat, AgentPanelFilesViewAndAPdfInTheViewer) {
  fs::create_directories(home_.data_dir() / "files");
  std::ofstream(home_.data_dir() / "files" / "договор.pdf", std::ios::binary) << make_pdf(3);
  std::ofstream(home_.data_dir() / "files" / "notes.txt") << "Заметка\n";
  RealWindow w(*env_, home_.path(), kArtifacts);
  ASSERT_EQ(w.start(), "");
  ASSERT_TRUE(w.wait_js("document.querySelector('.agent-row.selected[data-agent=\"anna\"]')")) << w.diagnosis();

  // The panel, from the header's button.
  ASSERT_TRUE(w.click("#hdr-info")) << w.last_error();
  auto name = w.wait_js("!document.querySelector('#detail-panel').classList.contains('hidden') && "
                        "document.querySelector('#detail-panel .dp-name')?.innerText");
  ASSERT_TRUE(name) << w.diagnosis();
  EXPECT_EQ(*name, "Анна");
  EXPECT_EQ(w.js("return [...document.querySelectorAll('#detail-panel [data-ctl] span:last-child')].map((s) => s.innerText);"),
            json({"Запустить", "Остановить", "Перезапустить", "Логи", "Открыть папку"}));
  ASSERT_TRUE(w.wait_js("document.querySelector('#dp-mem')?.innerText === 'Агент помнит 0 сообщений этого диалога'")) << w.diagnosis();
  EXPECT_TRUE(w.snapshot("screens-agent-panel")) << w.last_error();
  ASSERT_TRUE(w.click("#detail-close")) << w.last_error();
  ASSERT_TRUE(w.wait_js("document.querySelector('#detail-panel').classList.contains('hidden')")) << w.diagnosis();

  // The files view, from the sidebar.
  ASSERT_TRUE(w.click("#sb-files")) << w.last_error();
  auto count = w.wait_js("document.querySelectorAll('#files-grid .file-card').length === 2 && "
                         "document.querySelector('#files-count').innerText");
  ASSERT_TRUE(count) << w.diagnosis();
  EXPECT_EQ(*count, "2");
  EXPECT_TRUE(w.snapshot("screens-files-view")) << w.last_error();

  // A PDF from it: the first page is drawn into a canvas with visible pixels.
  ASSERT_TRUE(w.click("#files-grid .file-card[data-name=\"договор.pdf\"]")) << w.last_error();
  auto drawn = w.wait_js(
      "(() => { const c = document.querySelector('#docviewer .pdf-page[data-page=\"1\"] canvas');"
      " if (!c || !c.width) return false;"
      " const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
      " for (let i = 3; i < px.length; i += 4 * 97) if (px[i]) return document.querySelector('.pdf-page-label').innerText;"
      " return false; })()",
      90s);
  ASSERT_TRUE(drawn) << w.diagnosis();
  EXPECT_EQ(*drawn, "Стр. 1 из 3");
  EXPECT_EQ(w.js("return document.querySelectorAll('#docviewer .pdf-page').length;"), json(3));
  EXPECT_TRUE(w.snapshot("screens-pdf-viewer")) << w.last_error();

  // Escape closes the viewer first, then the view.
  w.key("Escape");
  ASSERT_TRUE(w.wait_js("document.querySelector('#docviewer').classList.contains('hidden') && "
                        "!document.querySelector('#files-view').classList.contains('hidden')"))
      << w.diagnosis();
  w.key("Escape");
  ASSERT_TRUE(w.wait_js("document.querySelector('#files-view').classList.contains('hidden')")) << w.diagnosis();

  expect_no_page_errors(w);
}

// Without a GPU the engine paints its overlay scroll bars in a last pass
// over the whole page: the chat's thumb showed over the full-window views.
// The screen's own pixels (not the engine's picture of the page) along the
// chat's right edge are the view's background while the view is open.
TEST_F(DesktopChat, TheChatsScrollBarStaysUnderAFullWindowView) {
  json history = json::array();
  for (int i = 0; i < 80; ++i)
    history.push_back({{"role", i % 2 ? "agent" : "user"}, {"text", "Сообщение номер " + std::to_string(i)},
                       {"ts", "2025-01-02 10:00"}, {"attachments", json::array()}});
  fs::create_directories(home_.data_dir() / "history");
  std::ofstream(home_.data_dir() / "history" / "anna.json") << history.dump();
  RealWindow w(*env_, home_.path(), kArtifacts);
  ASSERT_EQ(w.start(), "");
  ASSERT_TRUE(w.wait_js("document.querySelector('.agent-row.selected[data-agent=\"anna\"]') && "
                        "document.querySelectorAll('#messages .msg-row').length > 40"))
      << w.diagnosis();
  const std::string id = w.x_window("NOVRA Raveve");
  ASSERT_FALSE(id.empty());
  const std::string geometry = w.tool("xdotool", {"getwindowgeometry", "--shell", id});
  const auto number = [&](const std::string& key) {
    auto at = geometry.find(key + "=");
    return at == std::string::npos ? -1 : std::stoi(geometry.substr(at + key.size() + 1));
  };
  const int win_x = number("X"), win_y = number("Y");
  ASSERT_GE(win_x, 0) << geometry;

  // A scroll of the chat shows its bar; the view opens at once over it.
  auto edge = w.js(
      "const a = document.querySelector('#chat-area'); a.scrollTop = a.scrollHeight / 2;"
      "a.dispatchEvent(new WheelEvent('wheel', { deltaY: -120, bubbles: true })); a.scrollTop -= 120;"
      "document.querySelector('#sb-files').click();"
      "const r = a.getBoundingClientRect();"
      "return { right: Math.round(r.right), top: Math.round(r.top + r.height / 2), height: Math.round(r.height / 3) };");
  ASSERT_TRUE(edge && edge->is_object()) << w.diagnosis();
  auto background = w.wait_js(
      "!document.querySelector('#files-view').classList.contains('hidden') && "
      "getComputedStyle(document.querySelector('#files-view')).backgroundColor");
  ASSERT_TRUE(background) << w.diagnosis();
  const int right = (*edge)["right"], top = (*edge)["top"], height = (*edge)["height"];
  const std::string area = std::to_string(win_x + right - 12) + "," + std::to_string(win_y + top);
  const std::string pixels = w.tool("ffmpeg", {"-loglevel", "error", "-f", "x11grab", "-video_size", "12x" + std::to_string(height),
                                               "-i", env_->display() + "+" + area, "-frames:v", "1", "-f", "rawvideo",
                                               "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(12 * height * 3));
  int want[3] = {0, 0, 0};
  ASSERT_EQ(std::sscanf(background->get<std::string>().c_str(), "rgb(%d, %d, %d)", &want[0], &want[1], &want[2]), 3) << *background;
  int off = 0;
  for (std::size_t i = 0; i < pixels.size(); i += 3)
    for (int c = 0; c < 3; ++c)
      if (std::abs(static_cast<unsigned char>(pixels[i + c]) - want[c]) > 3) {
        ++off;
        break;
      }
  EXPECT_EQ(off, 0) << "pixels along the chat's edge that are not the view's background " << *background;
  EXPECT_TRUE(w.snapshot("screens-files-over-chat")) << w.last_error();
  expect_no_page_errors(w);
}
