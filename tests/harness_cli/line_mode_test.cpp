// The harness's line protocol, driven as a test or a reviewer would drive
// it: one JSON object per line in, one answer line per command out, events
// as their own lines in emission order.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "harness_process.hpp"
#include "support/temp_home.hpp"
#include "support/test_time.hpp"

using nlohmann::json;
using novra::test::HarnessProcess;
using namespace std::chrono_literals;

class LineMode : public novra::test::TempHomeTest {};

TEST_F(LineMode, AnswersCommandsAndRefusesBadInputOnceEach) {
  HarnessProcess h;
  struct Case {
    std::string line;
    json expected;
  };
  // Arguments nested far beyond the reader's bound (which counts the line's
  // own object): refused with the reader's error at the bracket that went
  // one level too deep, and the harness goes on.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_call = R"({"cmd":"clear_history","args":)";
  const std::string deep_id = R"({"id":7,"cmd":"test_emit","args":{"event":"x","payload":)";
  auto too_deep = [](const std::string& prefix, std::size_t outer, json id = nullptr) {
    json answer = {{"err", "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 128 - outer)}};
    if (!id.is_null()) answer["id"] = id;
    return answer;
  };
  // A refused line is answered with its id when that can be read, wherever
  // it stands in the line.
  const std::string id_after = R"({"cmd":"test_emit","args":{"event":"x","payload":)";
  const std::vector<Case> cases = {
      {deep_call + deep + "}", too_deep(deep_call, 1)},
      {deep_id + deep + "}}", too_deep(deep_id, 2, 7)},
      {id_after + deep + R"(,"window":"main"},"id":"c-8"})", too_deep(id_after, 2, "c-8")},
      {R"({"cmd":"x","args":{"id":1},"id":[2,"b"],"bad":})", {{"id", {2, "b"}}, {"err", "expected value at line 1 column 47"}}},
      {R"({"cmd":"x","args":{"id":1},"bad":})", {{"err", "expected value at line 1 column 34"}}},
      {R"({"id":9,"cmd":5})", {{"id", 9}, {"err", "bad line: [json.exception.type_error.302] type must be string, but is number"}}},
      {R"({"cmd":"bridge_live_unsubscribe"})", {{"ok", nullptr}}},
      {R"({"cmd":"share_file_native","args":{"path":"a"},"window":"pill"})", {{"err", "native-share-unsupported"}}},
      {R"({"cmd":"List_agents"})", {{"err", "Command List_agents not found"}}},
      {R"({"cmd":"list_agents "})", {{"err", "Command list_agents  not found"}}},
      {R"({"cmd":"clear_history","args":[]})",
       {{"err", "invalid args `agentId` for command `clear_history`: command clear_history missing required key agentId"}}},
      {R"({"cmd":"clear_history","args":"x"})",
       {{"err", "invalid args `agentId` for command `clear_history`: command clear_history missing required key agentId"}}},
      {R"({"cmd":"clear_history","args":null})",
       {{"err", "invalid args `agentId` for command `clear_history`: command clear_history missing required key agentId"}}},
      {R"({"cmd":"clear_history","args":{"agentId":null}})",
       {{"err", "invalid args `agentId` for command `clear_history`: invalid type: null, expected a string"}}},
      {R"({"cmd":"bridge_activity","args":{"limit":1.5,"hours":"x"}})",
       {{"err", "invalid args `limit` for command `bridge_activity`: invalid type: floating point `1.5`, expected u32"}}},
      {R"({"cmd":"bridge_workspace_unsubscribe","args":{"extra":1}})", {{"ok", nullptr}}},
      {R"({"cmd":"clear_history","bytesBase64":"AAEC"})",
       {{"err", "invalid args `agentId` for command `clear_history`: command clear_history expected a value for key "
                "agentId but the IPC call used a bytes payload"}}},
      {R"({"cmd":"save_file_raw","args":{"name":"a.txt","dataBase64":"YQ=="}})", {{"err", "Файл пришёл не байтами"}}},
      {R"({"cmd":"save_file_raw","bytesBase64":"YQ=="})", {{"err", "Нет имени файла"}}},
      {R"({"cmd":"test_throw"})", {{"err", nullptr}}},
      {R"({"sleep":1})", {{"ok", nullptr}}},
  };
  for (const auto& c : cases) {
    h.send_raw(c.line);
    json got = h.next_answer();
    if (c.expected.contains("err") && c.expected["err"].is_null()) {
      EXPECT_TRUE(got.contains("err")) << c.line << " -> " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.line;
    }
  }
  // Lines that are not commands are answered too, and the reader goes on.
  for (std::string bad : {"[]", "\"x\"", "not json", R"({"what":1})"}) {
    h.send_raw(bad);
    EXPECT_TRUE(h.next_answer().contains("err")) << bad;
  }
  EXPECT_EQ(h.call("bridge_live_unsubscribe"), json({{"ok", nullptr}}));
  h.close_stdin();
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(LineMode, PrintsEventsInEmissionOrderWithTheirWindows) {
  HarnessProcess h;
  for (int i = 0; i < 20; ++i)
    h.send({{"cmd", "test_emit"}, {"args", {{"event", "chat-delta"}, {"payload", {{"reqId", "r"}, {"delta", std::to_string(i)}}}}}});
  h.send({{"cmd", "test_emit"}, {"args", {{"event", "yandex-oauth-return"}, {"payload", {{"nonce", "n"}}}}}});
  h.send({{"wait", {{"event", "yandex-oauth-return"}, {"timeout", 5}}}});
  std::vector<json> lines;
  for (int i = 0; i < 21 * 2 + 1; ++i) {
    auto line = h.next_line();
    ASSERT_TRUE(line);
    lines.push_back(json::parse(*line));
  }
  int delta = 0;
  for (const auto& l : lines) {
    if (!l.contains("event")) continue;
    if (l["event"] == "chat-delta") {
      EXPECT_EQ(l["window"], "*");
      EXPECT_EQ(l["payload"]["delta"], std::to_string(delta++));
    } else {
      EXPECT_EQ(l["event"], "yandex-oauth-return");
      EXPECT_EQ(l["window"], "main");
    }
  }
  EXPECT_EQ(delta, 20);
  EXPECT_EQ(lines.back()["ok"]["event"], "yandex-oauth-return");
  // A wait consumes one emission: the next wait for the same event times out.
  h.send({{"wait", {{"event", "yandex-oauth-return"}, {"timeout", 0.1}}}});
  EXPECT_EQ(h.next_answer(), json({{"err", "timeout"}}));
}

TEST_F(LineMode, AHundredSlowAsyncCallsAreAllAnsweredAndEndOfInputWaitsForThem) {
  HarnessProcess h;
  // The calls sleep longer than the answer below may take, with the same
  // room on a busy machine.
  const int slow = static_cast<int>(novra::test::scaled(5000ms).count());
  for (int i = 0; i < 100; ++i) h.send({{"cmd", "test_sleep"}, {"args", {{"ms", slow}}}, {"id", i}});
  // The reader is not blocked: a call without an id is answered meanwhile.
  h.send({{"cmd", "bridge_live_unsubscribe"}});
  EXPECT_EQ(h.next_answer(3s), json({{"ok", nullptr}}));
  h.close_stdin();
  std::set<int> ids;
  for (int i = 0; i < 100; ++i) {
    json a = h.next_answer(30s);
    ASSERT_TRUE(a.contains("id")) << a;
    EXPECT_EQ(a["ok"], slow);
    EXPECT_TRUE(ids.insert(a["id"].get<int>()).second);
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_FALSE(h.next_line(100ms));
}

TEST_F(LineMode, PreferencesAndTheFrontEndLogGoThroughTheirBodies) {
  HarnessProcess h;
  EXPECT_EQ(h.call("local_prefs_read"), json({{"ok", {{"folders", json::array()}, {"hidden", json::array()}}}}));
  json prefs = {{"folders", {{{"id", "f"}, {"name", "Ф"}, {"agentIds", {"a"}}}}}, {"hidden", {"b"}}};
  EXPECT_EQ(h.call("local_prefs_write", {{"prefs", prefs}}), json({{"ok", nullptr}}));
  EXPECT_EQ(h.call("local_prefs_read"), json({{"ok", prefs}}));
  EXPECT_EQ(h.call("local_prefs_write", {{"prefs", nullptr}}), json({{"ok", nullptr}}));
  EXPECT_EQ(h.call("local_prefs_read"), json({{"ok", nullptr}}));
  EXPECT_TRUE(h.call("local_prefs_write").contains("err"));
  EXPECT_EQ(h.call("local_prefs_read"), json({{"ok", nullptr}}));

  EXPECT_EQ(h.call("ui_log", {{"module", "chat"}, {"msg", "строка\nвторая"}}), json({{"ok", nullptr}}));
  std::string log = novra::test::read_file(home.data_dir() / "logs" / "app.log");
  EXPECT_NE(log.find("[ui/chat] строка вторая\n"), std::string::npos) << log;
}

TEST_F(LineMode, ThePinLockAndTheSettingsGoThroughTheirBodies) {
  {
    HarnessProcess h;
    EXPECT_EQ(h.call("app_lock_is_locked"), json({{"ok", false}}));
    EXPECT_EQ(h.call("app_lock_set", {{"pin", "1234"}, {"current", nullptr}}), json({{"ok", nullptr}}));
    EXPECT_EQ(h.call("app_lock_is_locked"), json({{"ok", false}}));
    // A refused argument leaves the flag alone.
    EXPECT_TRUE(h.call("app_lock_mark", {{"locked", "true"}}).contains("err"));
    EXPECT_EQ(h.call("app_lock_is_locked"), json({{"ok", false}}));
    EXPECT_EQ(h.call("app_lock_mark", {{"locked", true}}), json({{"ok", nullptr}}));
    EXPECT_EQ(h.call("app_lock_is_locked"), json({{"ok", true}}));
    EXPECT_EQ(h.call("app_lock_verify", {{"pin", "1234"}})["ok"]["ok"], true);
    EXPECT_EQ(h.call("app_lock_is_locked"), json({{"ok", false}}));

    // The cloud voice address is kept but never shown to the window.
    EXPECT_EQ(h.call("set_config", {{"config", {{"ttsBridgeUrl", "https://tts.example"}, {"maxConcurrent", 3}}}}),
              json({{"ok", nullptr}}));
    json config = h.call("get_config")["ok"];
    EXPECT_EQ(config["ttsBridgeUrl"], "");
    EXPECT_EQ(config["maxConcurrent"], 3);
    EXPECT_EQ(h.call("set_config", {{"config", config}}), json({{"ok", nullptr}}));
    EXPECT_NE(novra::test::read_file(home.data_dir() / "config.json").find("https://tts.example"), std::string::npos);
    const std::string stored = novra::test::read_file(home.data_dir() / "config.json");
    EXPECT_EQ(h.call("set_config", {{"config", {{"apiPort", 70000}}}}),
              json({{"err", "invalid args `config` for command `set_config`: invalid value: integer `70000`, "
                            "expected u16"}}));
    EXPECT_TRUE(h.call("set_config", {{"config", "x"}}).contains("err"));
    EXPECT_TRUE(h.call("set_config").contains("err"));
    EXPECT_EQ(novra::test::read_file(home.data_dir() / "config.json"), stored);
  }
  // The next start with a PIN set begins locked.
  HarnessProcess again;
  EXPECT_EQ(again.call("app_lock_is_locked"), json({{"ok", true}}));
}

TEST_F(LineMode, ThePillItsHotKeyAndTheTrayWorkWithoutADisplay) {
  HarnessProcess h;
  EXPECT_EQ(h.call("pill_hotkey_status"),
            json({{"ok", {{"hotkey", "CmdOrCtrl+Shift+Space"}, {"registered", true}, {"error", ""}}}}));
  EXPECT_EQ(h.call("pill_resize", {{"height", 300}}), json({{"ok", nullptr}}));
  EXPECT_EQ(h.call("pill_move_by", {{"dx", 10}, {"dy", -5.5}}), json({{"ok", nullptr}}));
  EXPECT_EQ(h.call("pill_hide"), json({{"ok", nullptr}}));
  EXPECT_EQ(h.call("set_pill_hotkey", {{"hotkey", "  "}}), json({{"err", "Пустая горячая клавиша"}}));
  EXPECT_EQ(h.call("set_pill_hotkey", {{"hotkey", "Ctrl+Alt+P"}}), json({{"ok", nullptr}}));

  // The hot key brings the pill up and tells every window.
  h.send({{"hotkey", "Ctrl+Alt+P"}});
  auto line = h.next_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line), json({{"event", "pill-toggle"}, {"window", "*"}, {"payload", nullptr}}));
  EXPECT_EQ(h.next_answer(), json({{"ok", true}}));
  // While the PIN lock is engaged it does nothing.
  EXPECT_EQ(h.call("app_lock_mark", {{"locked", true}}), json({{"ok", nullptr}}));
  h.send({{"hotkey", "Ctrl+Alt+P"}});
  EXPECT_EQ(json::parse(*h.next_line()), json({{"ok", true}}));
  EXPECT_EQ(h.call("app_lock_mark", {{"locked", false}}), json({{"ok", nullptr}}));

  h.send({{"tray", "tray_show"}});
  EXPECT_EQ(h.next_answer(), json({{"ok", true}}));
  EXPECT_NE(novra::test::read_file(home.data_dir() / "config.json").find("Ctrl+Alt+P"), std::string::npos);
}

// What the opener, the file manager and the clipboard were asked comes out
// as lines of its own, before the call's answer, so a black-box test sees
// what the desktop would have done.
TEST_F(LineMode, PrintsWhatTheOpenerTheFileManagerAndTheClipboardWereAsked) {
  std::filesystem::create_directories(home.data_dir() / "files");
  const auto stored = home.data_dir() / "files" / "отчёт.pdf";
  std::ofstream(stored) << "%PDF-1.4\n";
  HarnessProcess h;
  struct Case {
    json call;
    json line;
  };
  const std::vector<Case> cases = {
      {{{"cmd", "copy_text_cmd"}, {"args", {{"text", "строка\n\"в кавычках\""}}}}, {{"clipboard", "строка\n\"в кавычках\""}}},
      {{{"cmd", "open_url_cmd"}, {"args", {{"url", "https://example.org/a?b=1"}}}}, {{"opened", "https://example.org/a?b=1"}}},
      {{{"cmd", "open_telegram_share"}, {"args", {{"text", "a b/ё"}}}}, {{"opened", "tg://msg_url?url=&text=a%20b%2F%D1%91"}}},
      {{{"cmd", "reveal_file"}, {"args", {{"path", stored.string()}}}}, {{"revealed", stored.string()}}},
      {{{"cmd", "open_path_cmd"}, {"args", {{"path", stored.string()}}}}, {{"opened", stored.string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.dump());
    h.send(c.call);
    auto line = h.next_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line), c.line);
    EXPECT_EQ(h.next_answer(), json({{"ok", nullptr}}));
  }
  // A refused address reaches nobody.
  h.send({{"cmd", "open_url_cmd"}, {"args", {{"url", "javascript:alert(1)"}}}});
  EXPECT_TRUE(h.next_answer().contains("err"));
  EXPECT_EQ(h.asked().size(), 0u) << "the lines above were read one by one";
}
