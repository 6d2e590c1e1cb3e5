// The written-only records: turn event payloads, live frames, command
// results, phone API answers, wizard results and the host card. The compact
// forms are compared byte for byte with golden files (one record per line).
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "model/host_results.hpp"
#include "model/json_writer.hpp"
#include "model/result_records.hpp"
#include "model/turn_events.hpp"
#include "test_util.hpp"

namespace novra::model {
namespace {

using testkit::golden;

// Appends "\n" after every record, the last included, matching the one-record-per-line layout.
std::string lines(std::initializer_list<std::string> items) {
  std::string out;
  for (const std::string& s : items) out += s + "\n";
  return out;
}

// One string with a quote, a backslash followed by a letter, a real tab, control byte 0x01,
// Cyrillic, an emoji and "</x>". Every escaping choice the writer makes therefore shows in the
// compact output.
const std::string kTricky = "q\"b\\t\tc\x01 Привет 🙂 </x>";

TEST(Payloads, TurnEventsAreByteExact) {
  // One payload has two attachments, the last with a zero in its final place, plus the tricky
  // text. The other has an empty attachment list, empty strings and nullopt in the fourth place.
  ChatDonePayload full{"r1", "a1", kTricky, "sess-1", false,
                       {{"image", "/p/x.png", "x.png", "image/png", std::nullopt},
                        {"audio", "/p/v.ogg", "v.ogg", "audio/ogg", 0}},
                       "2026-03-05 14:08", "2026-03-05 14:09", true, true, true};
  ChatDonePayload failed{"r2", "a1", "Агент недоступен", std::nullopt, true, {}, "", "", false, false, false};
  // The statuses cover both optional fields absent, one set, and both set. The live frames cover
  // an empty body and a multi-line body, and the turn result is written for nullopt as well as for
  // a payload.
  std::string actual = lines({
      serialize_chat_status({"r1", "a1", "thinking", std::nullopt, std::nullopt}),
      serialize_chat_status({"r1", "a1", "tool", std::nullopt, "reading"}),
      serialize_chat_status({"r1", "a1", "tool", "Bash", "working"}),
      serialize_chat_delta({"r1", "a1", kTricky}),
      serialize_chat_reset({"r1", "a1"}),
      serialize_chat_saved({"r1", "a1", "2026-03-05 14:08"}),
      serialize_chat_done(full),
      serialize_chat_done(failed),
      serialize_live_frame({"a1|", "open", ""}),
      serialize_live_frame({"a1|t-7", "frame", "event: message\ndata: {\"x\":1}"}),
      serialize_live_frame({"@workspace", "frame", "data: ok"}),
      serialize_chat_turn_result(std::nullopt),
      serialize_chat_turn_result(failed),
  });
  EXPECT_EQ(actual, golden("turn_events.txt", actual));

  // The kept record and its copy are independent.
  ChatDonePayload copy = clone_chat_turn(full);
  // Renaming the copy's first attachment leaves the original's name unchanged, so the attachment
  // list is not shared.
  copy.attachments[0].name = "changed";
  EXPECT_EQ(full.attachments[0].name, "x.png");
}

TEST(Payloads, CommandResultsAreByteExact) {
  // Connector fields are positional: this one fills the first five and leaves the rest empty, and
  // it is reused inside the discovered list.
  Connector ssh{"ssh", "/home/u/.claude", "mac.local", 22, "u", std::nullopt, std::nullopt, std::nullopt,
                std::nullopt};
  // Several serializers also get an empty or default input (an empty file list, hotkey status {}),
  // so their bare forms are fixed in the golden text too.
  std::string actual = lines({
      serialize_file_entry_list({{"a.png", "/h/files/a.png", "image/png", "image", 1024, 1767225600},
                                 {"b.bin", "/h/files/b.bin", "application/octet-stream", "document", 0, 0}}),
      serialize_file_entry_list({}),
      serialize_agent_status({"active", "Работает", 4242, "agent-1", "2026-03-05T14:08:00+0300", "opus"}),
      serialize_agent_status({"stopped", "Процесс не найден", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt}),
      serialize_discovered_agent_list(
          {{"coder", "/home/u/.claude-coder", "local", std::nullopt, std::nullopt, false, std::nullopt, true,
            std::nullopt, std::nullopt, Connector{"local", "/home/u/.claude-coder"}},
           {"ops", "/home/u/.claude", "mac", "ops", 77, true, "2026-03-05T14:08:00+0300", false, "DevOps", "sonnet",
            ssh}}),
      serialize_interrupt_result({"idle", "Агент сейчас ничего не делает"}),
      serialize_local_user_created({"anna", "p4ss\"word"}),
      serialize_hotkey_status({"CmdOrCtrl+Shift+Space", true, ""}),
      serialize_hotkey_status({}),
      serialize_pairing_qr({"iVBORw0KGgo=", std::string(64, 'f'), "http://192.168.1.5:8741",
                            "2025-03-01T09:40:15+00:00", "dev-1"}),
      serialize_bridge_connect_qr({"iVBORw0KGgo=", "novra://connect/eyJ9", std::nullopt, std::nullopt}),
      serialize_bridge_connect_qr({"iVBORw0KGgo=", "novra://connect/eyJ9", "123-456", "2026-03-05T15:00:00Z"}),
      serialize_support_delivery_result({false, std::nullopt, "Запрос сохранён"}),
      serialize_support_delivery_result({true, "/h/support/1.json", "Отправлено"}),
  });
  EXPECT_EQ(actual, golden("command_results.txt", actual));
}

TEST(Payloads, PhoneAnswersAreFreeObjectsWithSortedKeys) {
  // These records are JSON values written through write_json, so keys come out sorted.
  std::string actual = lines({
      write_json(serialize_agent_status_api({"active", "d", 1, "tm", "la", "m"})),
      write_json(serialize_agent_status_api({"unknown", "d", std::nullopt, std::nullopt, std::nullopt, std::nullopt})),
      write_json(serialize_agent_summary_list({{"a1", "Анна", "role", "opus", "active", "local"}})),
      write_json(serialize_support_delivery({true, std::nullopt, "ok"})),
      write_json(serialize_support_delivery({false, "/s/1.json", "saved"})),
      write_json(serialize_support_diagnostics({"1.2.3", "Linux 6.1", "unknown", "2026-03-05T11:08:00+00:00",
                                                {{"a1", "Анна", "http", ""}},
                                                {"[t] [chat] line one", "[t] [api] token=***"}})),
      write_json(serialize_support_agent_info({"a2", "B", "mock", "idle"})),
  });
  EXPECT_EQ(actual, golden("phone_answers.txt", actual));
  // With only the two plain values set, the object holds 2 members: absent optionals are left out
  // rather than written as null.
  EXPECT_EQ(serialize_agent_status_api({"s", "d", std::nullopt, std::nullopt, std::nullopt, std::nullopt}).size(),
            2u);
}

TEST(Payloads, WizardAndHostCardAreByteExact) {
  // The environment check and the bridge status appear with both values of their leading flag,
  // with Cyrillic messages, and the host card closes the set.
  std::string actual = lines({
      serialize_lbw_env_check({false, std::nullopt, std::nullopt, "/Users/u/novra-bridge", 8787,
                               {"Node.js не найден"}}),
      serialize_lbw_env_check({true, "/opt/homebrew/bin/node", "v22.1.0", "/Users/u/novra-bridge", 8790, {}}),
      serialize_lbw_deploy_result({true, "/b", 8787, {"Скопировано", "Готово"}}),
      serialize_lbw_discover_result(
          {true,
           {{"a1", "Coder", "/Users/u/.claude", std::nullopt, std::nullopt, "claude_dir"},
            {"a2", "Ops", "/Users/u/.claude-ops", "/Users/u/start.sh", "ops", "start_script"}},
           "/b/agents.json",
           {}}),
      serialize_lbw_create_user_result({true, "anna", {"Пользователь уже есть"}}),
      serialize_lbw_launch_agent_result({false, "/Users/u/Library/LaunchAgents/x.plist", {}}),
      serialize_lbw_bridge_status({false, 8787, "http://127.0.0.1:8787", std::nullopt, {}}),
      serialize_lbw_bridge_status({true, 8788, "http://127.0.0.1:8788", 501, {"PID 501"}}),
      host_pairing_card_to_json({"novra://connect/eyJhIjoxfQ", "novra://connect/eyJiIjoyfQ", "iVBORw0KGgo=",
                                 "svc-1", "Мой компьютер", "2026-03-05T11:08:00+00:00"}),
  });
  EXPECT_EQ(actual, golden("host_results.txt", actual));
}

}  // namespace
}  // namespace novra::model
